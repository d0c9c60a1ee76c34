#!/usr/bin/env bash
# HTTP throughput of the service against nginx, side by side in one run on loopback, one request
# per connection (ab speaks HTTP/1.0 without keep-alive): nginx serves a fixed 200 answer, the
# service answers a URL query that hits a list (so every request is also counted and logged).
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
curl -s -0 "$query"; echo
run "nginx fixed 200" "http://127.0.0.1:$port_ng/"
run "service URL query (hit)" "$query"
run "nginx fixed 200 (again)" "http://127.0.0.1:$port_ng/"
python3 - "$tmp" <<'PY'
import sys
d = sys.argv[1]
ng = (float(open(d + "/nginx fixed 200.rps").read()) + float(open(d + "/nginx fixed 200 (again).rps").read())) / 2
ql = float(open(d + "/service URL query (hit).rps").read())
print("service / nginx throughput: %.2f" % (ql / ng))
PY
