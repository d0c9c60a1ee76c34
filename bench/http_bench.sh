#!/usr/bin/env bash
# HTTP throughput of the service against nginx, side by side in one run on loopback, one request
# per connection (ab speaks HTTP/1.0 without keep-alive): nginx serves a fixed 200 answer; the
# service answers a URL query that hits a list (so every request is also counted and logged) and
# "/" (the "status" query, answered 404 "0"). The runs alternate, ROUNDS times (default 2), and
# each ratio compares the sums of the service's and of nginx's rates.
#
# Usage: bench/http_bench.sh [BIN_DIR] ; N requests (default 20000) at concurrency C (default 16).
set -euo pipefail
bin=$(cd "${1:-build/release/bin}" && pwd)
N=${N:-20000}
C=${C:-16}
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port_ng=$(free_port)
port_ql=$(free_port)

cat > "$tmp/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $tmp/nginx.pid;
error_log $tmp/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  server {
    listen 127.0.0.1:$port_ng;
    location / { default_type text/plain; return 200 "product=Fake Bank"; }
  }
}
CONF
nginx -c "$tmp/nginx.conf" -p "$tmp" &
"$bin/DODUDir" --port "$port_ql" --registry "$tmp/registry.db" --log-file "$tmp/QLUpdate.log" \
  >"$tmp/service.out" 2>&1 &

for port in "$port_ng" "$port_ql"; do
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
done

run() {  # name url
  ab -q -n "$N" -c "$C" "$2" >"$tmp/$1.txt" 2>&1
  local rps p50 p99 failed
  rps=$(awk '/Requests per second/ {print $4}' "$tmp/$1.txt")
  p50=$(awk '$1 == "50%" {print $2}' "$tmp/$1.txt")
  p99=$(awk '$1 == "99%" {print $2}' "$tmp/$1.txt")
  failed=$(awk '/Failed requests/ {print $3}' "$tmp/$1.txt")
  printf '%-28s %10s req/s   p50 %4s ms   p99 %4s ms   failed %s\n' "$1" "$rps" "$p50" "$p99" "$failed"
  echo "$rps" >"$tmp/$1.rps"
}

query="http://127.0.0.1:$port_ql/url=http://www.evil-bank.example/login"
root="http://127.0.0.1:$port_ql/"
curl -s -0 "$query"; echo
ROUNDS=${ROUNDS:-2}
for r in $(seq "$ROUNDS"); do
  run "nginx fixed 200 #$r" "http://127.0.0.1:$port_ng/"
  run "service URL query (hit) #$r" "$query"
  run "service root #$r" "$root"
done
run "nginx fixed 200 #end" "http://127.0.0.1:$port_ng/"
python3 - "$tmp" "$ROUNDS" <<'PY'
import glob, sys
d, rounds = sys.argv[1], int(sys.argv[2])
def rate(name):
    return float(open("%s/%s.rps" % (d, name)).read())
# Each service run sits between two nginx runs: it is compared with their mean.
ng = [rate("nginx fixed 200 #%d" % r) for r in range(1, rounds + 1)] + [rate("nginx fixed 200 #end")]
around = sum((ng[i] + ng[i + 1]) / 2 for i in range(rounds))
for label, name in (("URL query (hit)", "service URL query (hit)"), ("\"/\"", "service root")):
    ql = sum(rate("%s #%d" % (name, r)) for r in range(1, rounds + 1))
    print("service %-16s / nginx fixed 200 throughput: %.2f" % (label, ql / around))
PY
