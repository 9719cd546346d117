#!/usr/bin/python3
"""Load test of a running quorin-cloud-service, on this machine only.

Many clients at once each do what the downloader does: fetch the listing of one file set with
Basic authentication, then download every listed file and check its length and MD5. At the end
it prints requests per second, bytes per second, errors and corrupt files, and exits non-zero
if there was any error or corrupt file.

It is bounded on purpose: it talks only to loopback addresses, caps the number of clients and
rounds, and stops starting requests when its time limit is up (what is left unfinished then
counts as errors).

    bench/service_load.py https://127.0.0.1:8443 service-ca.pem demo admin password.txt

Standard library only.
"""

import argparse
import base64
import hashlib
import http.client
import json
import ssl
import statistics
import sys
import threading
import time
import urllib.parse

LOOPBACK_HOSTS = {"127.0.0.1", "localhost", "::1"}
MAX_CLIENTS = 1000
MAX_ROUNDS = 100
MAX_TIME_LIMIT = 3600
READ_SIZE = 64 * 1024
# Only a guard against a stalled service; a healthy one answers far sooner.
SOCKET_TIMEOUT = 30


class LoadError(Exception):
    pass


class Totals:
    """Counters shared by all clients."""

    def __init__(self):
        self.lock = threading.Lock()
        self.requests = 0
        self.bytes = 0
        self.files = 0
        self.errors = 0
        self.corrupt = 0
        self.latencies = []
        self.messages = []

    def request(self, size, seconds):
        with self.lock:
            self.requests += 1
            self.bytes += size
            self.latencies.append(seconds)

    def file_checked(self, intact, message):
        with self.lock:
            self.files += 1
            if not intact:
                self.corrupt += 1
                self.messages.append(message)

    def error(self, message):
        with self.lock:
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


class Client:
    """One simulated downloader with a kept-alive connection per origin."""

    def __init__(self, base_url, context, deadline, totals):
        self.base_url = base_url.rstrip("/")
        self.context = context
        self.deadline = deadline
        self.totals = totals
        self.connections = {}

    def close(self):
        for connection in self.connections.values():
            connection.close()

    def connection(self, origin):
        if origin not in self.connections:
            self.connections[origin] = http.client.HTTPSConnection(
                origin[0], origin[1], context=self.context, timeout=SOCKET_TIMEOUT)
        return self.connections[origin]

    def get(self, url, headers, sink):
        """GETs url and feeds the body to sink; returns (status, content type, size)."""
        if time.monotonic() > self.deadline:
            raise LoadError("time limit reached")
        origin = loopback_origin(url)
        parts = urllib.parse.urlsplit(url)
        target = parts.path + ("?" + parts.query if parts.query else "")
        connection = self.connection(origin)
        started = time.monotonic()
        try:
            connection.request("GET", target, headers=headers)
            response = connection.getresponse()
            size = 0
            while chunk := response.read(READ_SIZE):
                size += len(chunk)
                sink(chunk)
        except (OSError, http.client.HTTPException):
            # The next request gets a fresh connection.
            connection.close()
            del self.connections[origin]
            raise
        self.totals.request(size, time.monotonic() - started)
        return response.status, response.getheader("Content-Type", ""), size

    def listing(self, refid, authorization):
        query = urllib.parse.urlencode({"machineid": "load-test", "refid": refid})
        body = bytearray()
        status, content_type, _ = self.get(f"{self.base_url}/dl/files?{query}",
                                           {"Authorization": authorization}, body.extend)
        if status != 200 or "application/json" not in content_type:
            raise LoadError(f"listing answered {status}: {body[:200]!r}")
        return json.loads(body)["fileset"]

    def download(self, entry):
        url = entry["url"]
        if "http" not in url:
            url = self.base_url + url
        digest = hashlib.md5()
        status, _, size = self.get(url, {}, digest.update)
        if status != 200:
            raise LoadError(f"{entry['name']}: status {status}")
        intact = size == entry["length"] and digest.hexdigest() == entry["md5"]
        self.totals.file_checked(
            intact, f"{entry['name']}: got {size} bytes, md5 {digest.hexdigest()}; "
            f"listed {entry['length']}, {entry['md5']}")

    def run(self, refid, authorization, rounds):
        for _ in range(rounds):
            for entry in self.listing(refid, authorization):
                if entry.get("name"):
                    self.download(entry)


def client_thread(arguments, context, authorization, deadline, start, totals):
    client = Client(arguments.base_url, context, deadline, totals)
    start.wait()
    try:
        client.run(arguments.refid, authorization, arguments.rounds)
    except (LoadError, OSError, http.client.HTTPException, ValueError, KeyError) as error:
        totals.error(f"{type(error).__name__}: {error}")
    finally:
        client.close()


def read_password(path):
    with open(path, encoding="ascii") as file:
        return file.read().rstrip("\r\n")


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
    parser.add_argument("--rounds", type=int, default=1,
                        help="listing-and-download rounds per client "
                        f"(default 1, at most {MAX_ROUNDS})")
    parser.add_argument("--time-limit", type=float, default=300,
                        help="seconds after which no request is started "
                        f"(default 300, at most {MAX_TIME_LIMIT})")
    arguments = parser.parse_args()
    if not 1 <= arguments.clients <= MAX_CLIENTS:
        parser.error(f"--clients must be from 1 to {MAX_CLIENTS}")
    if not 1 <= arguments.rounds <= MAX_ROUNDS:
        parser.error(f"--rounds must be from 1 to {MAX_ROUNDS}")
    if not 0 < arguments.time_limit <= MAX_TIME_LIMIT:
        parser.error(f"--time-limit must be above 0 and at most {MAX_TIME_LIMIT}")
    try:
        loopback_origin(arguments.base_url)
    except LoadError as error:
        parser.error(str(error))
    return arguments


def report(totals, elapsed, clients):
    print(f"clients:        {clients}")
    print(f"requests:       {totals.requests} in {elapsed:.2f} s"
          f" = {totals.requests / elapsed:.1f} requests/s")
    print(f"bytes:          {totals.bytes} = {totals.bytes / elapsed / 1048576:.1f} MiB/s")
    if totals.latencies:
        ordered = sorted(totals.latencies)
        p95 = ordered[min(len(ordered) - 1, int(len(ordered) * 0.95))]
        print(f"latency:        median {statistics.median(ordered) * 1000:.1f} ms, "
              f"95th percentile {p95 * 1000:.1f} ms")
    print(f"files checked:  {totals.files}")
    print(f"errors:         {totals.errors}")
    print(f"corrupt files:  {totals.corrupt}")
    for message in totals.messages[:10]:
        print(f"  {message}")


def main():
    arguments = parse_arguments()
    context = ssl.create_default_context(cafile=arguments.ca_file)
    credential = f"{arguments.user}:{read_password(arguments.password_file)}"
    authorization = "Basic " + base64.b64encode(credential.encode()).decode("ascii")
    totals = Totals()
    start = threading.Event()
    deadline = time.monotonic() + arguments.time_limit
    threads = [
        threading.Thread(target=client_thread,
                         args=(arguments, context, authorization, deadline, start, totals))
        for _ in range(arguments.clients)
    ]
    for thread in threads:
        thread.start()
    began = time.monotonic()
    start.set()
    for thread in threads:
        thread.join()
    report(totals, time.monotonic() - began, arguments.clients)
    return 1 if totals.errors or totals.corrupt else 0


if __name__ == "__main__":
    sys.exit(main())
