#!/usr/bin/env bash
# A soak run of the service as people use it, all at once: 16 clients asking mixed queries (URL,
# domain, cookie, statistics), the big Domains list replaced every 10 s and appended to every 2 s,
# silent connections (a browser's preconnects) and "/log" readers that are slow to read, coming
# and going. Prints resident memory, open descriptors and threads when the lists are first
# loaded (before any query), at the start of the load (after a warm-up that fills the daemon log
# and replaces the lists), in the middle and at the end, then resident memory at the start and
# the end with their ratio; every answer's status, and the counters against the detections
# answered. Exits 1 when an answer was a 500 or missing, when the counters disagree, or when
# descriptors, threads (and, unless CHECK_MEMORY=0, resident memory) did not return to within
# 10% of their start figures.
#
# Usage: bench/soak.sh [BIN_DIR] ; DURATION in seconds (default 600), LINES (default 1000000),
# CLIENTS (default 16), CHECK_MEMORY (default 1).
set -euo pipefail
bin=$(cd "${1:-build/release/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
DURATION=${DURATION:-600}
LINES=${LINES:-1000000}
CLIENTS=${CLIENTS:-16}
CHECK_MEMORY=${CHECK_MEMORY:-1}
tmp=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$tmp"' EXIT

python3 "$here/make_lists.py" "$tmp/a" --lines "$LINES" --urls 2000 --seed 1 >/dev/null
python3 "$here/make_lists.py" "$tmp/b" --lines "$LINES" --domains-only --seed 2 >/dev/null
mkdir -p "$tmp/base/Includes"
cp "$bin/Includes/"*.wql "$tmp/base/Includes/"
"$bin/wqltool" encrypt "$tmp/a/Domains.txt" "$tmp/base/Includes/Domains.wql" 2>/dev/null
"$bin/wqltool" encrypt "$tmp/a/URL-Blacklist.txt" "$tmp/base/Includes/URL-Blacklist.wql" 2>/dev/null

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin/DODUDir" --port "$port" --base-dir "$tmp/base" --registry "$tmp/registry.db" \
  --log-file "$tmp/QLUpdate.log" >"$tmp/service.out" 2>&1 &
pid=$!
for _ in $(seq 1200); do
  curl -s -o /dev/null "http://127.0.0.1:$port/" && break
  sleep 0.1
done

python3 - "$port" "$pid" "$DURATION" "$CLIENTS" "$CHECK_MEMORY" "$tmp" "$bin/wqltool" <<'PY'
import os, random, socket, subprocess, sys, threading, time

port, pid, total, clients = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
check_memory, tmp, wqltool = sys.argv[5] == "1", sys.argv[6], sys.argv[7]
includes = os.path.join(tmp, "base", "Includes")
stop = threading.Event()
pause = threading.Event()  # the load waits while it is set
lock = threading.Lock()
statuses = {}
detections = {"Cookies": 0, "Domains": 0, "URLs": 0, "Suspected Phishings": 0}
failures = []


def ask(target, timeout=120):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(b"GET /" + target + b" HTTP/1.0\r\n\r\n")
        return b"".join(iter(lambda: s.recv(65536), b""))
    finally:
        s.close()


def stats():
    body = ask(b"stats").partition(b"\r\n\r\n")[2].decode()
    return {k: int(v) for k, v in (l.split("=", 1) for l in body.split("\r\n") if l)}


def proc_figures():
    with open("/proc/%d/status" % pid) as f:
        rss = next(int(l.split()[1]) for l in f if l.startswith("VmRSS:"))
    return rss, len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid))


def lines_of(path, n):
    with open(path) as f:
        return [next(f).strip() for _ in range(n)]


domains = [l.split("=")[0] for l in lines_of(os.path.join(tmp, "a", "Domains.txt"), 2000)]
urls = lines_of(os.path.join(tmp, "a", "urls.txt"), 2000)
queries = ([b"url=" + u.encode() for u in urls] +
           [b"domain=www." + d.encode() for d in domains[::7]] +
           [b"url=http://www.paypal.com.secure-login.example/", b"cookie=tracker.example.com",
            b"cookie=nothing.example", b"domain=clean.example", b"stats"])


def client(n):
    rng = random.Random(n)
    while not stop.is_set():
        if pause.is_set():
            time.sleep(0.1)
            continue
        q = rng.choice(queries)
        try:
            raw = ask(q)
        except OSError as e:
            with lock:
                failures.append("%s: %s" % (q[:60], e))
            continue
        head, _, body = raw.partition(b"\r\n\r\n")
        if not raw:
            with lock:
                failures.append("no answer to %s" % q[:60])
            continue
        status = int(head.split(b"\r\n")[0].split(b" ")[1])
        with lock:
            statuses[status] = statuses.get(status, 0) + 1
            if status != 200 or q == b"stats":
                continue
            lines = body.split(b"\r\n")
            if q.startswith(b"cookie="):
                detections["Cookies"] += 1
            elif q.startswith(b"domain="):
                detections["Domains"] += 1
            else:
                detections["Domains"] += b"domain=1" in lines
                detections["URLs"] += b"url=1" in lines
                detections["Suspected Phishings"] += b"phishing=1" in lines


def lists():
    texts = [os.path.join(tmp, "a", "Domains.txt"), os.path.join(tmp, "b", "Domains.txt")]
    current, appended, last_replace = 0, 0, time.monotonic()
    plain = os.path.join(tmp, "current.txt")
    while not stop.wait(2):
        if pause.is_set():
            continue
        if time.monotonic() - last_replace >= 10:
            current, appended, last_replace = 1 - current, 0, time.monotonic()
            with open(texts[current], "rb") as src, open(plain, "wb") as dst:
                dst.write(src.read())
        else:
            if appended == 0:
                with open(texts[current], "rb") as src, open(plain, "wb") as dst:
                    dst.write(src.read())
            appended += 1
            with open(plain, "ab") as f:
                f.write(b"appended-%d.example=Appended\r\n" % appended)
        subprocess.run([wqltool, "encrypt", plain, os.path.join(includes, "Domains.wql")],
                       check=True, capture_output=True)


def silent():
    rng = random.Random(99)
    while not stop.is_set():
        if pause.wait(0) and not stop.wait(0.1):
            continue
        held = []
        for _ in range(rng.randint(1, 8)):
            held.append(socket.create_connection(("127.0.0.1", port), timeout=30))
        stop.wait(rng.uniform(0.5, 4))
        for s in held:
            s.close()


def log_readers():
    rng = random.Random(7)
    while not stop.is_set():
        if pause.wait(0) and not stop.wait(0.1):
            continue
        readers = []
        for _ in range(rng.randint(1, 6)):
            s = socket.create_connection(("127.0.0.1", port), timeout=30)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            s.sendall(b"GET /log HTTP/1.0\r\n\r\n")
            readers.append(s)
        stop.wait(rng.uniform(0.5, 3))
        for s in readers:
            try:
                s.recv(4096)
            except OSError:
                pass
            s.close()


loaded = proc_figures()  # the lists of the start-up load, no query answered yet
ask(b"url=http://warm.example/")
start_stats = stats()
threads = ([threading.Thread(target=client, args=(n,)) for n in range(clients)] +
           [threading.Thread(target=f) for f in (lists, silent, log_readers)])
for t in threads:
    t.start()
# The start figures after a warm-up in which the daemon log has filled and the lists have been
# replaced and appended to, measured as the end figures are: the load paused, idle threads gone.
warmup = min(25.0, total / 4)
time.sleep(warmup)
pause.set()
time.sleep(6)
start = proc_figures()
pause.clear()
time.sleep((total - warmup) / 2)
middle = proc_figures()
time.sleep((total - warmup) / 2)
stop.set()
for t in threads:
    t.join()
time.sleep(6)  # idle connection threads end after 2 s
end_stats = stats()
end = proc_figures()

print("%-8s %12s %8s %8s" % ("", "resident KiB", "fds", "threads"))
for name, fig in (("loaded", loaded), ("start", start), ("middle", middle), ("end", end)):
    print("%-8s %12d %8d %8d" % (name, *fig))
print("resident memory: %.1f MiB at the start, %.1f MiB at the end (end/start %.2f; "
      "%.1f MiB with the lists loaded, before any query)"
      % (start[0] / 1024, end[0] / 1024, end[0] / start[0], loaded[0] / 1024))
print("answers by status:", ", ".join("%d: %d" % kv for kv in sorted(statuses.items())))
ok = True
if failures:
    ok = False
    print("%d queries without an answer, e.g. %s" % (len(failures), failures[:3]))
if 500 in statuses:
    ok = False
for name, answered in detections.items():
    counted = end_stats.get(name, 0) - start_stats.get(name, 0)
    print("%-20s answered %8d   counted %8d" % (name, answered, counted))
    ok = ok and counted == answered


def within(now, then, slack):
    return now <= then * 1.1 + slack


if not within(end[1], start[1], 2) or not within(end[2], start[2], 2):
    ok = False
    print("descriptors or threads did not return to their start figures")
if check_memory and not within(end[0], start[0], 0):
    ok = False
    print("resident memory did not return to within 10% of its start")
print("soak:", "passed" if ok else "FAILED")
sys.exit(0 if ok else 1)
PY
