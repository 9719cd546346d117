#!/usr/bin/python3
"""Load test of a running quorin-cloud-service, on this machine only.

Many clients at once each do what the downloader does: fetch the listing of one file set with
Basic authentication, then download every listed file and check its length and MD5. At the end
it prints requests per second, bytes per second, errors and corrupt files, and exits non-zero
if there was any error or corrupt file.

With --idle N it also plays a hostile client the whole time: it holds N connections open
without ever finishing a request (some only TCP, some in the middle of the TLS handshake, some
after it, some in the middle of a request header), and opens a new one whenever the service
closes one, so the load runs while the service is under that pressure. With --service-pid it
reports the service's peak memory (VmHWM) and, from /metrics, what the service counted.

With --listings-only each client fetches only the listing, round after round: what a server
checking the password can answer, for instance nginx with the shipped site
(packaging/nginx/quorin-file-sets.conf), whose password file's hash decides it.

With --health a process of its own asks for /healthz every --health-interval milliseconds on a
kept-alive connection for as long as the load runs, as a load balancer would, and the report
gives those answers' latencies: whether listings (of a set of 100,000 files, say; see
bench/big_set.sh) keep the service from answering its health checks. With --warm-up the
listing is first fetched until it is answered 200 (a new service answers 503 while it digests
the set), so the load times listings, not digests. With --clients 0 and --health only the
health checks run, for --time-limit seconds, while some other program makes the load.

Each client connects from an address of its own among --client-addresses loopback addresses
(127.0.0.2 onwards), as customers behind different routers would; the idle connections come
from 127.0.1.x. With --client-addresses 1 every client comes from one address, as customers
behind one NAT do, all starting at once: far more kept-alive connections from one address than
the service's per-address cap, which must not cost them their connections between requests. Like curl and browsers, a client whose kept-alive connection was closed before
its request was answered tries that request once more on a new connection ("retried").

It is bounded on purpose: it talks only to loopback addresses, caps the number of clients,
idle connections and rounds, and stops starting requests when its time limit is up (what is
left unfinished then counts as errors).

    bench/service_load.py https://127.0.0.1:8443 service-ca.pem demo admin password.txt \\
        --clients 1000 --idle 1000 --service-pid 12345

Standard library only. All clients share one thread and one asyncio event loop: a thread per
client would leave a thousand threads queueing for the interpreter lock, and a client's turn
would then come seconds late, long enough for the service to take it for a stalled one.
"""

import argparse
import asyncio
import base64
import hashlib
import http.client
import json
import multiprocessing
import resource
import ssl
import statistics
import sys
import time
import urllib.parse

LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "::1"}
MAX_CLIENTS = 1000
MAX_IDLE = 10000
MAX_ROUNDS = 100
MAX_TIME_LIMIT = 3600
MAX_ADDRESSES = 250
READ_SIZE = 64 * 1024
HEADER_LIMIT = 64 * 1024
# Only a guard against a stalled service; a healthy one answers far sooner.
SOCKET_TIMEOUT = 30
# A load balancer's health checks time out after a few seconds; slower answers count as failed.
HEALTH_TIMEOUT = 5
# The hostile client replaces closed connections at most this often, so it presses on the
# service's caps without turning into a flood of new connections.
IDLE_REOPENS_PER_SECOND = 200
IDLE_KINDS = ("tcp", "part-handshake", "tls", "part-header")
# The first bytes of a TLS record carrying a ClientHello, and not a byte more.
PART_HANDSHAKE = bytes([0x16, 0x03, 0x01, 0x02, 0x00, 0x01])
PART_HEADER = b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"


class LoadError(Exception):
    pass


class StaleConnection(Exception):
    """A kept-alive connection closed before any byte of the answer came."""


class Totals:
    """Counters shared by all clients (all on the one event loop thread)."""

    def __init__(self):
        self.requests = 0
        self.retried = 0
        self.bytes = 0
        self.files = 0
        self.errors = 0
        self.corrupt = 0
        self.latencies = []
        self.messages = []

    def request(self, size, seconds):
        self.requests += 1
        self.bytes += size
        self.latencies.append(seconds)

    def file_checked(self, intact, message):
        self.files += 1
        if not intact:
            self.corrupt += 1
            self.messages.append(message)

    def error(self, message):
        self.errors += 1
        self.messages.append(message)


def loopback_origin(url):
    """(host, port) of an https URL, refusing anything that is not a loopback address."""
    parts = urllib.parse.urlsplit(url)
    if parts.scheme != "https":
        raise LoadError(f"only https URLs are used: {url}")
    if parts.hostname not in LOOPBACK_HOSTS:
        hosts = ", ".join(sorted(LOOPBACK_HOSTS))
        raise LoadError(f"only loopback hosts ({hosts}) are used: {url}")
    return parts.hostname, parts.port or 443


def source_address(host, network, index, count):
    """(127.0.<network>.x, 0) to connect from, or None for IPv6."""
    if host == "::1":
        return None
    return (f"127.0.{network}.{2 + index % count}", 0)


class Connection:
    """One kept-alive HTTP/1.1 connection over TLS."""

    def __init__(self, reader, writer):
        self.reader = reader
        self.writer = writer
        self.answered = 0

    @classmethod
    async def open(cls, origin, context, source):
        reader, writer = await asyncio.open_connection(
            origin[0], origin[1], ssl=context, server_hostname=origin[0], local_addr=source,
            limit=HEADER_LIMIT)
        return cls(reader, writer)

    def close(self):
        self.writer.close()

    async def request(self, origin, target, headers):
        """Sends a GET; returns (status, header fields in lower case)."""
        lines = [f"GET {target} HTTP/1.1", f"Host: {origin[0]}:{origin[1]}"]
        lines += [f"{name}: {value}" for name, value in headers.items()]
        self.writer.write(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1"))
        try:
            await self.writer.drain()
            head = await self.reader.readuntil(b"\r\n\r\n")
        except asyncio.IncompleteReadError as error:
            if error.partial:
                raise LoadError("connection closed in the middle of a response header") from error
            if self.answered:
                raise StaleConnection() from error
            raise LoadError("a new connection was closed without an answer") from error
        except (ConnectionResetError, BrokenPipeError) as error:
            if self.answered:
                raise StaleConnection() from error
            raise
        status_line, *fields = head.decode("latin-1").split("\r\n")
        parts = status_line.split(" ", 2)
        if len(parts) < 2 or not parts[0].startswith("HTTP/1.") or not parts[1].isdigit():
            raise LoadError(f"not an HTTP status line: {status_line!r}")
        found = {}
        for field in fields:
            name, _, value = field.partition(":")
            if name:
                found[name.strip().lower()] = value.strip()
        return int(parts[1]), found

    async def body(self, length, sink):
        """Feeds `length` bytes of body to sink."""
        remaining = length
        while remaining:
            chunk = await self.reader.read(min(READ_SIZE, remaining))
            if not chunk:
                raise LoadError(f"body cut off after {length - remaining} of {length} bytes")
            remaining -= len(chunk)
            sink(chunk)


class Client:
    """One simulated downloader with a kept-alive connection to the service."""

    def __init__(self, base_url, context, deadline, totals, source):
        self.base_url = base_url.rstrip("/")
        self.context = context
        self.deadline = deadline
        self.totals = totals
        self.source = source
        self.connections = {}

    def close(self):
        for connection in self.connections.values():
            connection.close()

    async def connection(self, origin):
        if origin not in self.connections:
            self.connections[origin] = await Connection.open(origin, self.context, self.source)
        return self.connections[origin]

    def drop(self, origin):
        self.connections.pop(origin).close()

    async def exchange(self, origin, target, headers, sink):
        for attempt in (1, 2):
            connection = await self.connection(origin)
            try:
                status, fields = await connection.request(origin, target, headers)
                break
            except StaleConnection:
                self.drop(origin)
                if attempt == 2:
                    raise LoadError("a new connection was closed without an answer") from None
                self.totals.retried += 1
            except BaseException:
                self.drop(origin)
                raise
        try:
            length = int(fields.get("content-length", "x"))
        except ValueError:
            self.drop(origin)
            raise LoadError(f"no Content-Length in an answer with status {status}") from None
        try:
            await connection.body(length, sink)
        except BaseException:
            self.drop(origin)
            raise
        connection.answered += 1
        if fields.get("connection", "").lower() == "close":
            self.drop(origin)
        return status, fields.get("content-type", ""), length

    async def get(self, url, headers, sink):
        """GETs url and feeds the body to sink; returns (status, content type, size)."""
        if time.monotonic() > self.deadline:
            raise LoadError("time limit reached")
        origin = loopback_origin(url)
        parts = urllib.parse.urlsplit(url)
        target = parts.path + ("?" + parts.query if parts.query else "")
        started = time.monotonic()
        async with asyncio.timeout(SOCKET_TIMEOUT):
            status, content_type, size = await self.exchange(origin, target, headers, sink)
        self.totals.request(size, time.monotonic() - started)
        return status, content_type, size

    async def listing(self, refid, authorization):
        query = urllib.parse.urlencode({"machineid": "load-test", "refid": refid})
        body = bytearray()
        status, content_type, _ = await self.get(f"{self.base_url}/dl/files?{query}",
                                                 {"Authorization": authorization}, body.extend)
        if status != 200 or "application/json" not in content_type:
            raise LoadError(f"listing answered {status}: {body[:200]!r}")
        return json.loads(body)["fileset"]

    async def download(self, entry):
        url = entry["url"]
        if "http" not in url:
            url = self.base_url + url
        digest = hashlib.md5()
        status, _, size = await self.get(url, {}, digest.update)
        if status != 200:
            raise LoadError(f"{entry['name']}: status {status}")
        intact = size == entry["length"] and digest.hexdigest() == entry["md5"]
        self.totals.file_checked(
            intact, f"{entry['name']}: got {size} bytes, md5 {digest.hexdigest()}; "
            f"listed {entry['length']}, {entry['md5']}")

    async def run(self, refid, authorization, rounds, listings_only):
        for _ in range(rounds):
            for entry in await self.listing(refid, authorization):
                if entry.get("name") and not listings_only:
                    await self.download(entry)


async def client_task(arguments, context, authorization, deadline, totals, source):
    client = Client(arguments.base_url, context, deadline, totals, source)
    try:
        await client.run(arguments.refid, authorization, arguments.rounds,
                         arguments.listings_only)
    except (LoadError, OSError, TimeoutError, ValueError, KeyError) as error:
        totals.error(f"{type(error).__name__}: {error}")
    finally:
        client.close()


class IdleAttack:
    """Holds connections open without ever finishing a request, replacing those closed."""

    def __init__(self, origin, context, count, addresses):
        self.origin = origin
        self.context = context
        self.count = count
        self.addresses = addresses
        self.held = 0
        self.opened = 0
        self.closed_by_service = 0
        self.failed = 0
        self.next = 0
        self.opening = 0
        self.tasks = set()
        self.refill = None

    async def open_one(self):
        kind = IDLE_KINDS[self.next % len(IDLE_KINDS)]
        source = source_address(self.origin[0], 1, self.next, self.addresses)
        self.next += 1
        tls = kind in ("tls", "part-header")
        try:
            async with asyncio.timeout(SOCKET_TIMEOUT):
                reader, writer = await asyncio.open_connection(
                    self.origin[0], self.origin[1], ssl=self.context if tls else None,
                    server_hostname=self.origin[0] if tls else None, local_addr=source)
                if kind == "part-handshake":
                    writer.write(PART_HANDSHAKE)
                elif kind == "part-header":
                    writer.write(PART_HEADER)
                await writer.drain()
        except (OSError, TimeoutError):
            self.failed += 1
            return
        self.opened += 1
        self.held += 1
        task = asyncio.create_task(self.hold(reader, writer))
        self.tasks.add(task)
        task.add_done_callback(self.tasks.discard)

    async def hold(self, reader, writer):
        try:
            # A session ticket may come; only the end matters.
            while await reader.read(4096):
                pass
            self.closed_by_service += 1
        except OSError:
            self.closed_by_service += 1
        finally:
            self.held -= 1
            writer.close()

    async def start(self):
        """Opens every connection, then keeps their number up in the background."""
        for _ in range(self.count):
            await self.open_one()
        self.refill = asyncio.create_task(self.keep_up())

    async def reopen_one(self):
        try:
            await self.open_one()
        finally:
            self.opening -= 1

    async def keep_up(self):
        # The loop may wake late while the clients keep it busy; the budget makes up for that.
        budget = 0.0
        last = time.monotonic()
        while True:
            await asyncio.sleep(0.05)
            now = time.monotonic()
            budget = min(IDLE_REOPENS_PER_SECOND, budget + (now - last) * IDLE_REOPENS_PER_SECOND)
            last = now
            missing = min(self.count - self.held - self.opening, int(budget))
            for _ in range(max(0, missing)):
                budget -= 1
                self.opening += 1
                task = asyncio.create_task(self.reopen_one())
                self.tasks.add(task)
                task.add_done_callback(self.tasks.discard)

    async def close(self):
        if self.refill:
            self.refill.cancel()
        for task in list(self.tasks):
            task.cancel()
        await asyncio.gather(*self.tasks, return_exceptions=True)


def probe_health(origin, ca_file, interval, stop, results):
    """Child process: GET /healthz every `interval` seconds until `stop` is set; sends back the
    latencies of the answers with status 200 and the number of failures."""
    context = ssl.create_default_context(cafile=ca_file)
    latencies = []
    failures = 0
    connection = None
    while not stop.is_set():
        started = time.monotonic()
        try:
            if connection is None:
                connection = http.client.HTTPSConnection(origin[0], origin[1], context=context,
                                                         timeout=HEALTH_TIMEOUT)
            connection.request("GET", "/healthz")
            answer = connection.getresponse()
            answer.read()
            if answer.status == 200:
                latencies.append(time.monotonic() - started)
            else:
                failures += 1
        except (OSError, http.client.HTTPException):
            failures += 1
            connection = None
        stop.wait(interval)
    results.send((latencies, failures))


class HealthProbe:
    """Runs probe_health in a process of its own, so the clients' work on this one's event loop
    does not show in the health checks' latencies."""

    def __init__(self, origin, ca_file, interval):
        self.stop = multiprocessing.Event()
        self.receiver, sender = multiprocessing.Pipe(duplex=False)
        self.process = multiprocessing.Process(
            target=probe_health, args=(origin, ca_file, interval, self.stop, sender), daemon=True)
        self.process.start()

    def finish(self):
        """(latencies, failures)"""
        self.stop.set()
        results = self.receiver.recv()
        self.process.join()
        return results


def percentile(ordered, fraction):
    return ordered[min(len(ordered) - 1, int(len(ordered) * fraction))]


async def warm_up(arguments, context, authorization, deadline):
    """Fetches the listing until it is answered 200, waiting as a 503's Retry-After asks."""
    client = Client(arguments.base_url, context, deadline, Totals(), None)
    began = time.monotonic()
    try:
        while True:
            try:
                await client.listing(arguments.refid, authorization)
                break
            except LoadError as error:
                if not str(error).startswith("listing answered 503"):
                    raise
            await asyncio.sleep(1)
    finally:
        client.close()
    print(f"warm-up:        listing answered after {time.monotonic() - began:.1f} s", flush=True)


def read_password(path):
    with open(path, encoding="ascii") as file:
        return file.read().rstrip("\r\n")


def raise_open_files_limit():
    """Raises this process's soft limit of open files to the hard one; returns the limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard == resource.RLIM_INFINITY:
        hard = 1 << 20
    if soft != resource.RLIM_INFINITY and soft < hard:
        try:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
            soft = hard
        except (ValueError, OSError):
            pass
    return soft


def service_memory(pid):
    """VmHWM and VmRSS of process pid in KiB, from /proc."""
    values = {}
    with open(f"/proc/{pid}/status", encoding="ascii") as status:
        for line in status:
            name, _, rest = line.partition(":")
            if name in ("VmHWM", "VmRSS"):
                values[name] = int(rest.split()[0])
    return values


async def service_counters(base_url, context):
    """The quorin_connections_*, quorin_tls_* and incomplete samples of the service's /metrics."""
    origin = loopback_origin(base_url)
    text = bytearray()
    try:
        async with asyncio.timeout(SOCKET_TIMEOUT):
            connection = await Connection.open(origin, context, None)
            try:
                status, fields = await connection.request(origin, "/metrics", {})
                await connection.body(int(fields.get("content-length", "0")), text.extend)
            finally:
                connection.close()
    except (OSError, TimeoutError, LoadError, ValueError) as error:
        return [f"/metrics not read: {error}"]
    if status != 200:
        return [f"/metrics answered {status}"]
    wanted = ("quorin_connections_", "quorin_tls_", "quorin_responses_incomplete")
    return [line for line in text.decode("utf-8", "replace").splitlines()
            if line.startswith(wanted)]


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("base_url", help="the service, e.g. https://127.0.0.1:8443")
    parser.add_argument("ca_file",
                        help="CA certificate that the service's certificate is checked against")
    parser.add_argument("refid", help="reference id of the file set to fetch")
    parser.add_argument("user", help="user name of the listing's Basic authentication")
    parser.add_argument("password_file", help="file holding the password")
    parser.add_argument("--clients", type=int, default=200,
                        help=f"concurrent clients (default 200, at most {MAX_CLIENTS})")
    parser.add_argument("--client-addresses", type=int, default=50,
                        help="loopback addresses the clients connect from, 127.0.0.2 onwards "
                        f"(default 50, at most {MAX_ADDRESSES})")
    parser.add_argument("--rounds", type=int, default=1,
                        help="listing-and-download rounds per client "
                        f"(default 1, at most {MAX_ROUNDS})")
    parser.add_argument("--time-limit", type=float, default=300,
                        help="seconds after which no request is started "
                        f"(default 300, at most {MAX_TIME_LIMIT})")
    parser.add_argument("--idle", type=int, default=0,
                        help="idle connections held open meanwhile by a hostile client "
                        f"(default 0, at most {MAX_IDLE})")
    parser.add_argument("--idle-addresses", type=int, default=0,
                        help="loopback addresses the idle connections come from, 127.0.1.2 "
                        "onwards (default: one per 50 connections)")
    parser.add_argument("--listings-only", action="store_true",
                        help="fetch only the listing in each round, none of the files")
    parser.add_argument("--health", action="store_true",
                        help="ask for /healthz meanwhile, from a process of its own, and report "
                        "its latencies")
    parser.add_argument("--health-interval", type=float, default=10,
                        help="milliseconds between two health checks (default 10)")
    parser.add_argument("--warm-up", action="store_true",
                        help="first fetch the listing until it is answered 200")
    parser.add_argument("--service-pid", type=int,
                        help="process id of the service, to report its peak memory")
    arguments = parser.parse_args()
    if not (0 if arguments.health else 1) <= arguments.clients <= MAX_CLIENTS:
        parser.error(f"--clients must be from 1 (0 with --health) to {MAX_CLIENTS}")
    if not 1 <= arguments.client_addresses <= MAX_ADDRESSES:
        parser.error(f"--client-addresses must be from 1 to {MAX_ADDRESSES}")
    if not 1 <= arguments.rounds <= MAX_ROUNDS:
        parser.error(f"--rounds must be from 1 to {MAX_ROUNDS}")
    if not 0 < arguments.time_limit <= MAX_TIME_LIMIT:
        parser.error(f"--time-limit must be above 0 and at most {MAX_TIME_LIMIT}")
    if not 0 <= arguments.idle <= MAX_IDLE:
        parser.error(f"--idle must be from 0 to {MAX_IDLE}")
    if not 1 <= arguments.health_interval <= 1000:
        parser.error("--health-interval must be from 1 to 1000")
    if arguments.idle_addresses == 0:
        arguments.idle_addresses = max(1, -(-arguments.idle // 50))
    if not 1 <= arguments.idle_addresses <= MAX_ADDRESSES:
        parser.error(f"--idle-addresses must be from 1 to {MAX_ADDRESSES}")
    try:
        loopback_origin(arguments.base_url)
    except LoadError as error:
        parser.error(str(error))
    return arguments


def report_health(health):
    latencies, failures = health
    if not latencies:
        print(f"/healthz:       no answer ({failures} failed)")
        return
    ordered = sorted(latencies)
    print(f"/healthz:       {len(ordered)} answered, {failures} failed; median "
          f"{statistics.median(ordered) * 1000:.1f} ms, 99th percentile "
          f"{percentile(ordered, 0.99) * 1000:.1f} ms, max {ordered[-1] * 1000:.1f} ms")


def report(totals, elapsed, arguments, attack, memory, counters):
    print(f"clients:        {arguments.clients} from {arguments.client_addresses} addresses")
    print(f"requests:       {totals.requests} in {elapsed:.2f} s"
          f" = {totals.requests / elapsed:.1f} requests/s ({totals.retried} retried)")
    print(f"bytes:          {totals.bytes} = {totals.bytes / elapsed / 1048576:.1f} MiB/s")
    if totals.latencies:
        ordered = sorted(totals.latencies)
        p95 = percentile(ordered, 0.95)
        print(f"latency:        median {statistics.median(ordered) * 1000:.1f} ms, "
              f"95th percentile {p95 * 1000:.1f} ms, max {ordered[-1] * 1000:.1f} ms")
    print(f"files checked:  {totals.files}")
    print(f"errors:         {totals.errors}")
    print(f"corrupt files:  {totals.corrupt}")
    for message in totals.messages[:10]:
        print(f"  {message}")
    if attack:
        print(f"idle attack:    {attack.count} held from {attack.addresses} addresses; "
              f"{attack.opened} opened, {attack.closed_by_service} closed by the service, "
              f"{attack.failed} could not be opened")
    if memory:
        print(f"service memory: peak {memory['VmHWM'] / 1024:.1f} MiB (VmHWM), "
              f"now {memory['VmRSS'] / 1024:.1f} MiB")
    for line in counters:
        print(f"  {line}")


async def load(arguments):
    context = ssl.create_default_context(cafile=arguments.ca_file)
    credential = f"{arguments.user}:{read_password(arguments.password_file)}"
    authorization = "Basic " + base64.b64encode(credential.encode()).decode("ascii")
    origin = loopback_origin(arguments.base_url)
    attack = None
    if arguments.idle:
        attack = IdleAttack(origin, context, arguments.idle, arguments.idle_addresses)
        began = time.monotonic()
        await attack.start()
        print(f"idle attack:    {attack.held} connections open after "
              f"{time.monotonic() - began:.1f} s", flush=True)
    totals = Totals()
    deadline = time.monotonic() + arguments.time_limit
    if arguments.warm_up:
        await warm_up(arguments, context, authorization, deadline)
    probe = None
    if arguments.health:
        probe = HealthProbe(origin, arguments.ca_file, arguments.health_interval / 1000)
    health = None
    began = time.monotonic()
    try:
        if arguments.clients == 0:
            await asyncio.sleep(arguments.time_limit)
        await asyncio.gather(*(
            client_task(arguments, context, authorization, deadline, totals,
                        source_address(origin[0], 0, index, arguments.client_addresses))
            for index in range(arguments.clients)))
        elapsed = time.monotonic() - began
    finally:
        if probe:
            health = probe.finish()
        if attack:
            await attack.close()
    memory = service_memory(arguments.service_pid) if arguments.service_pid else None
    counters = await service_counters(arguments.base_url, context) if memory else []
    if arguments.clients:
        report(totals, elapsed, arguments, attack, memory, counters)
    if health:
        report_health(health)
    return 1 if totals.errors or totals.corrupt or (health and health[1]) else 0


def main():
    arguments = parse_arguments()
    open_files = raise_open_files_limit()
    needed = arguments.clients + arguments.idle + 64
    if open_files < needed:
        print(f"warning: {needed} open files wanted, the limit is {open_files}", file=sys.stderr)
    return asyncio.run(load(arguments))


if __name__ == "__main__":
    sys.exit(main())
