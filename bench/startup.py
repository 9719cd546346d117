#!/usr/bin/python3
"""Start-up of the program a customer runs: from its start to its first request.

Stamps a copy of the downloader (with quorin-stamp) whose service is a listening socket of this
script on 127.0.0.1, runs it in the terminal front end for a fresh user (temporary HOME, no
display) and times, on one monotonic clock, from just before the program is started to the
moment its first connection is accepted. The program is then killed; nothing is downloaded.
It prints the minimum, median and maximum over --runs runs, in milliseconds.

    bench/startup.py --bootstrap build/app/bootstrap --stamp build/tools/quorin-stamp

Standard library only; talks to loopback only.
"""

import argparse
import os
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def stamped_copy(stamp, bootstrap, folder, port):
    password = os.path.join(folder, "password")
    with open(password, "w") as out:
        out.write("p" * 40 + "\n")
    copy = os.path.join(folder, "Zelto-Setup")
    subprocess.run([stamp, bootstrap, copy, "--refid", "BENCH", "--base-url",
                    f"https://127.0.0.1:{port}", "--password-file", password],
                   check=True, stdout=subprocess.DEVNULL)
    return copy


def one_run(program, listener, folder):
    home = tempfile.mkdtemp(dir=folder)
    env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8"}
    started = time.monotonic()
    child = subprocess.Popen([program, "--console", "--no"], cwd=home, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    try:
        connection, _ = listener.accept()
        elapsed = time.monotonic() - started
        connection.close()
        return elapsed
    finally:
        child.kill()
        child.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bootstrap", required=True, help="the downloader template")
    parser.add_argument("--stamp", required=True, help="quorin-stamp")
    parser.add_argument("--runs", type=int, default=20)
    args = parser.parse_args()
    if not 1 <= args.runs <= 200:
        sys.exit("startup.py: --runs must be from 1 to 200")
    with tempfile.TemporaryDirectory() as folder, socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(8)
        listener.settimeout(30)
        program = stamped_copy(args.stamp, args.bootstrap, folder, listener.getsockname()[1])
        one_run(program, listener, folder)  # warm-up: page cache, not counted
        times = [one_run(program, listener, folder) * 1000 for _ in range(args.runs)]
    print(f"start to first request over {args.runs} runs: min {min(times):.1f} ms, "
          f"median {statistics.median(times):.1f} ms, max {max(times):.1f} ms")


if __name__ == "__main__":
    main()
