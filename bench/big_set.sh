#!/bin/sh
# A file set of many files served by quorin-cloud-service on loopback: how long its listing
# takes, and whether /healthz stays quick while clients keep listing it:
#
#   bench/big_set.sh SERVICE [FILES [ROUNDS]]
#
# SERVICE is a built quorin-cloud-service. The set "big" gets FILES small files (default
# 100000), each with content of its own; the service digests them at start (the warm-up waits
# for that). Then one client fetches the listing ROUNDS times (default 20) one after another
# (its latency: median and max), and four clients fetch it in a loop, ROUNDS times each, while
# another process asks for /healthz every 10 ms (the health checks' latency: median, 99th
# percentile, max). Everything happens in a temporary folder that goes at the end.
set -eu

service=$(realpath "$1")
files=${2:-100000}
rounds=${3:-20}
bench=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'test -s "$work/service.pid" && kill "$(cat "$work/service.pid")" 2>/dev/null; rm -rf "$work"' EXIT
cd "$work"

mkdir -p data/big
python3 - "$files" <<'EOF'
import os
import sys

for index in range(int(sys.argv[1])):
    with open(f"data/big/file-{index:06d}.bin", "wb") as file:
        file.write(f"file {index}\n".encode())
EOF
tr -dc A-Za-z0-9 < /dev/urandom | head -c 40 > password.txt

"$service" --data data --password-file password.txt --ca-out ca.pem --port-file port \
    --digest-cache "$work/data.digests" 2> service.log > /dev/null &
echo $! > service.pid
for _ in $(seq 100); do
    test -s port && break
    sleep 0.1
done
url="https://127.0.0.1:$(cat port)"
load() {
    python3 "$bench/service_load.py" "$url" ca.pem big admin password.txt --listings-only \
        --time-limit 1200 "$@"
}

echo "== $files files: one client, $rounds listings one after another"
load --clients 1 --rounds "$rounds" --warm-up
echo "== four clients listing $rounds times each, /healthz every 10 ms meanwhile"
load --clients 4 --client-addresses 4 --rounds "$rounds" --health
