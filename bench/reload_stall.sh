#!/usr/bin/env bash
# How long URL queries wait while a large list is replaced: the service answers four clients
# asking URL queries over HTTP, one request per connection, while its 1,000,000-line Domains file
# is replaced by rename twice (a new version written beside it, then moved over it, as list
# tools do). Prints the longest and the 99th-percentile wait of all queries, and of those asked
# while a reload was under way.
#
# Usage: bench/reload_stall.sh [BIN_DIR] ; LINES (default 1000000), DURATION in seconds (default 12).
set -euo pipefail
bin=$(cd "${1:-build/release/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
LINES=${LINES:-1000000}
DURATION=${DURATION:-12}
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

python3 "$here/make_lists.py" "$tmp/a" --lines "$LINES" --domains-only --seed 1
python3 "$here/make_lists.py" "$tmp/b" --lines "$LINES" --domains-only --seed 2
mkdir -p "$tmp/base/Includes"
"$bin/wqltool" encrypt "$tmp/a/Domains.txt" "$tmp/base/Includes/Domains.wql"
"$bin/wqltool" encrypt "$tmp/a/Domains.txt" "$tmp/a.wql"
"$bin/wqltool" encrypt "$tmp/b/Domains.txt" "$tmp/b.wql"

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin/DODUDir" --port "$port" --base-dir "$tmp/base" --registry "$tmp/registry.db" \
  --log-file "$tmp/QLUpdate.log" ${SERVICE_ARGS:-} >"$tmp/service.out" 2>&1 &
for _ in $(seq 600); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

python3 - "$port" "$DURATION" "$tmp" <<'PY'
import os, shutil, socket, sys, threading, time

port, total, tmp = int(sys.argv[1]), float(sys.argv[2]), sys.argv[3]
target = os.path.join(tmp, "base", "Includes", "Domains.wql")
samples = []  # (start, wait)
lock = threading.Lock()
stop = time.monotonic() + total

def client(n):
    i = 0
    while time.monotonic() < stop:
        i += 1
        start = time.monotonic()
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /url=http://www.c%d-%d.example/page HTTP/1.0\r\n\r\n" % (n, i))
        while s.recv(65536):
            pass
        s.close()
        with lock:
            samples.append((start, time.monotonic() - start))

threads = [threading.Thread(target=client, args=(n,)) for n in range(4)]
for t in threads:
    t.start()
reloads = []
for version in ("b.wql", "a.wql"):
    time.sleep(total / 3)
    shutil.copyfile(os.path.join(tmp, version), target + ".new")
    os.replace(target + ".new", target)
    reloads.append(time.monotonic())
for t in threads:
    t.join()

def report(name, waits):
    waits = sorted(waits)
    if not waits:
        return
    p99 = waits[min(len(waits) - 1, int(len(waits) * 0.99))]
    print(f"{name:34s} {len(waits):7d} queries   longest {waits[-1]*1000:8.1f} ms   "
          f"p99 {p99*1000:6.1f} ms")

report("all URL queries", [w for _, w in samples])
# A reload is under way from the rename until the file is still and loaded: a few seconds.
report("URL queries during the reloads",
       [w for s, w in samples if any(r <= s <= r + 5 for r in reloads)])
PY
