#!/bin/sh
# Listings per second through nginx with the shipped site (packaging/nginx/quorin-file-sets.conf)
# on loopback, with the password file hashed one way or the other:
#
#   bench/nginx_listings.sh SERVICE ssha|sha512 [service_load.py options]
#
# SERVICE is a built quorin-cloud-service (it publishes a small set); ssha makes the password
# file as the README says, sha512 as it said before (`openssl passwd -6`). nginx runs as
# Debian's does, one worker per processor, in a temporary folder that goes at the end; the
# options go to bench/service_load.py --listings-only (default: 50 clients, 100 rounds each).
# WORKER_CONNECTIONS sets nginx's worker_connections (default 4096, the README's; Debian's
# nginx.conf has 768), e.g. to see what --idle 1000 does to the clients with Debian's.
set -eu

service=$(realpath "$1")
hash=$2
shift 2
bench=$(cd "$(dirname "$0")" && pwd)
site="$bench/../packaging/nginx/quorin-file-sets.conf"
work=$(mktemp -d)
trap 'test -s "$work/nginx.pid" && kill "$(cat "$work/nginx.pid")"; rm -rf "$work"' EXIT
cd "$work"

mkdir -p data/demo temp
head -c 100000 /dev/urandom > data/demo/setup.bin
"$service" --publish out --data data --digest-cache none > /dev/null 2>&1
tr -dc A-Za-z0-9 < /dev/urandom | head -c 40 > password.txt
case $hash in
ssha)
    salt=$(openssl rand -hex 8)
    printf 'admin:{SSHA}%s\n' "$({ { tr -d '\r\n' < password.txt; printf %s "$salt"; } \
        | openssl sha1 -binary; printf %s "$salt"; } | openssl base64 -A)" > htpasswd
    ;;
sha512)
    printf 'admin:%s\n' "$(openssl passwd -6 -stdin < password.txt)" > htpasswd
    ;;
*)
    echo "the hash is ssha or sha512" >&2
    exit 2
    ;;
esac
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
    -addext subjectAltName=IP:127.0.0.1 -keyout key.pem -out cert.pem 2> /dev/null

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
sed -e "s|listen 443 ssl;|listen 127.0.0.1:$port ssl;|" -e "s|listen \[::\]:443 ssl;||" \
    -e "s|ssl_certificate /[^;]*;|ssl_certificate $work/cert.pem;|" \
    -e "s|ssl_certificate_key /[^;]*;|ssl_certificate_key $work/key.pem;|" \
    -e "s|root /srv/quorin/published;|root $work/out;|" \
    -e "s|auth_basic_user_file /[^;]*;|auth_basic_user_file $work/htpasswd;|" \
    -e "s|access_log /[^;]*;|access_log off;|" "$site" > site.conf
user=$(test "$(id -u)" = 0 && echo "user root;" || true)
cat > nginx.conf <<CONF
worker_processes auto;
worker_rlimit_nofile 8192;
$user
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections ${WORKER_CONNECTIONS:-4096}; }
http {
    client_body_temp_path $work/temp;
    include $work/site.conf;
}
CONF
/usr/sbin/nginx -p "$work/" -c "$work/nginx.conf" -e "$work/error.log"
for _ in $(seq 50); do test -s nginx.pid && break; sleep 0.1; done

python3 "$bench/service_load.py" "https://127.0.0.1:$port" cert.pem demo admin password.txt \
    --listings-only --clients 50 --rounds 100 "$@"
