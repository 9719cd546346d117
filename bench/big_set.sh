#!/bin/sh
# A file set of many files served by quorin-cloud-service on loopback: how long its listing
# takes, and whether /healthz stays quick while clients keep listing it:
#
#   bench/big_set.sh SERVICE [FILES [ROUNDS [SECONDS]]]
#
# SERVICE is a built quorin-cloud-service. The set "big" gets FILES small files (default
# 100000), each with content of its own; the service digests them at start (the warm-up waits
# for that). Then:
#   1. curl fetches the listing ROUNDS times (default 20), one after another: the latency
#      curl saw (median, max) and the time the service took by its own log;
#   2. four curl clients fetch it in a loop, each over a kept-alive connection, for SECONDS
#      (default 30), while bench/service_load.py --clients 0 --health asks for /healthz every
#      10 ms from a process of its own: the health checks' latency (median, 99th percentile,
#      max);
#   3. the same with four bench/service_load.py clients, which read and parse each listing in
#      Python, ROUNDS times each.
# curl is the quick reader: the service's own time shows best with it. Everything happens in a
# temporary folder that goes at the end.
set -eu

service=$(realpath "$1")
files=${2:-100000}
rounds=${3:-20}
seconds=${4:-30}
bench=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'touch "$work/stop"; test -s "$work/service.pid" && kill "$(cat "$work/service.pid")" 2>/dev/null; wait; rm -rf "$work"' EXIT
cd "$work"

mkdir -p data/big
python3 - "$files" <<'EOF'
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
listing="$url/dl/files?machineid=bench&refid=big"
load() {
    python3 "$bench/service_load.py" "$url" ca.pem big admin password.txt --listings-only "$@"
}
# Lines of seconds on standard input: their count, median and maximum in milliseconds.
summary() {
    python3 -c '
import statistics, sys
times = sorted(float(line) * 1000 for line in sys.stdin if line.strip())
print(f"{len(times)} listings: median {statistics.median(times):.1f} ms, max {times[-1]:.1f} ms")'
}
# Fetches the listing COUNT times over one connection: a line of status and seconds for each.
fetch() {
    count=$1
    set --
    while test "$count" -gt 0; do
        set -- "$@" -o /dev/null "$listing"
        count=$((count - 1))
    done
    curl -sS --cacert ca.pem -u "admin:$(cat password.txt)" -w '%{http_code} %{time_total}\n' "$@"
}

echo "== $files files"
load --clients 1 --rounds 1 --warm-up --time-limit 1200 | grep warm-up
echo "== curl, $rounds listings one after another"
for _ in $(seq "$rounds"); do
    fetch 1
done > single.txt
grep -vc '^200 ' single.txt | sed 's/^/not 200: /'
printf 'curl saw:       '
cut -d' ' -f2 single.txt | summary
printf 'service took:   '
grep '"target":"/dl/files' service.log | tail -n "$rounds" |
    sed 's/.*"duration_s":\([0-9.]*\).*/\1/' | summary

echo "== four curl clients listing in a loop for $seconds s, /healthz every 10 ms meanwhile"
loops=
for client in 1 2 3 4; do
    (
        # Ten listings per connection, as long as the health checks run.
        while ! test -e stop; do
            fetch 10
        done > "loop$client.txt"
    ) &
    loops="$loops $!"
done
load --clients 0 --health --time-limit "$seconds" || true
touch stop
# shellcheck disable=SC2086
wait $loops
cat loop?.txt > loops.txt
grep -vc '^200 ' loops.txt | sed 's/^/not 200: /'
printf 'curl saw:       '
cut -d' ' -f2 loops.txt | summary

echo "== four service_load.py clients listing $rounds times each, /healthz every 10 ms meanwhile"
load --clients 4 --client-addresses 4 --rounds "$rounds" --health --time-limit 1200
