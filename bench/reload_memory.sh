#!/usr/bin/env bash
# Resident memory after many reloads against a fresh start with the same lists, side by side in
# one run. Domains and URL-Blacklist lists of LINES lines each (each size of LINES in turn: at
# 200,000 lines some of a list's arrays are a few hundred KiB, which the allocator would keep in
# its heaps, at 1,000,000 they are megabytes) are replaced RELOADS times (each renamed into
# Includes/, as wqltool writes lists, alternating between two versions that differ in one line),
# every other one followed by a reload signal, with QUERIES URL queries from CLIENTS clients after
# each reload; a fresh service then loads the final lists and answers as many queries (so that
# both daemon logs hold as much); last, the final lists are written again SAME times with no query
# between, as a feed that found nothing new writes them. Both are measured once settled (a replaced list is freed within
# half a second of the URL query that leaves it). Run for each allocator arena setting
# (MALLOC_ARENA_MAX unset and 2) on one core (taskset) and on every core; prints both figures and
# their ratio per run, and exits 1 when a ratio is above MAX_RATIO.
#
# Usage: bench/reload_memory.sh [BIN_DIR] ; LINES (default "1000000 200000"), RELOADS (default
# 20), SAME (default 5), QUERIES (default 400), CLIENTS (default 8), MAX_RATIO (default 1.2), RUNS (default
# "unset:one unset:many 2:one 2:many", ARENAS:CORES).
set -euo pipefail
bin=$(cd "${1:-build/release/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
LINES=${LINES:-1000000 200000}
RELOADS=${RELOADS:-20}
SAME=${SAME:-5}
QUERIES=${QUERIES:-400}
CLIENTS=${CLIENTS:-8}
MAX_RATIO=${MAX_RATIO:-1.2}
RUNS=${RUNS:-unset:one unset:many 2:one 2:many}
tmp=$(mktemp -d)
# The services are started in command substitutions (not jobs of this shell): their pids are
# kept in a file and ended by pid.
trap 'kill $(cat "$tmp/pids" 2>/dev/null) 2>/dev/null || true; sleep 0.5; rm -rf "$tmp"' EXIT

one_cpu=$(python3 -c 'import os; print(min(os.sched_getaffinity(0)))')

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start() {  # folder port arenas cores -> pid
  local -a run=(env)
  [ "$3" = unset ] && run+=(-u MALLOC_ARENA_MAX) || run+=("MALLOC_ARENA_MAX=$3")
  [ "$4" = one ] && run+=(taskset -c "$one_cpu")
  "${run[@]}" "$bin/DODUDir" --port "$2" --base-dir "$1" --registry "$tmp/registry.db" \
    --log-file "$tmp/QLUpdate.log" >/dev/null 2>&1 &
  echo $! >>"$tmp/pids"
  echo $!
}
wait_version() {  # port version: until a URL query answers from both lists of that version
  local answer
  for _ in $(seq 1200); do
    answer=$(curl -s -0 "http://127.0.0.1:$1/url=http://x.reload-$2.example/path-$2/" || true)
    if grep -q 'domain=1' <<<"$answer" && grep -q 'url=1' <<<"$answer"; then return 0; fi
    sleep 0.1
  done
  echo "version $2 never answered" >&2
  return 1
}
queries() {  # port count: URL queries from CLIENTS clients, a tenth of them listed
  python3 - "$1" "$2" "$CLIENTS" "$tmp/plain/urls.txt" <<'PY'
import socket, sys, threading
port, count, clients = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
urls = [l.strip().encode() for l in open(sys.argv[4])]
def client(n):
    for i in range(n, count, clients):
        s = socket.create_connection(("127.0.0.1", port), timeout=120)
        s.sendall(b"GET /url=" + urls[i % len(urls)] + b" HTTP/1.0\r\n\r\n")
        while s.recv(65536):
            pass
        s.close()
threads = [threading.Thread(target=client, args=(n,)) for n in range(clients)]
for t in threads: t.start()
for t in threads: t.join()
PY
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
install() {  # version folder: the version's lists renamed into the folder's Includes
  for f in Domains URL-Blacklist; do
    cp "$tmp/v$1/$f.wql" "$2/Includes/$f.wql.new"
    mv "$2/Includes/$f.wql.new" "$2/Includes/$f.wql"
  done
}
stop() { kill "$1"; while kill -0 "$1" 2>/dev/null; do sleep 0.1; done; }

worst=0
for lines in $LINES; do
  python3 "$here/make_lists.py" "$tmp/plain" --lines "$lines" --urls 2000 >/dev/null
  # Two versions of each list, told apart by one line each: every replacement is a change that a
  # query can see.
  for v in 0 1; do
    mkdir -p "$tmp/v$v"
    { cat "$tmp/plain/Domains.txt"; printf 'reload-%d.example=Reload %d\r\n' "$v" "$v"; } \
      >"$tmp/list.txt"
    "$bin/wqltool" encrypt "$tmp/list.txt" "$tmp/v$v/Domains.wql"
    { cat "$tmp/plain/URL-Blacklist.txt"; printf 'Reload %d=http://reload-%d.example/path-%d\r\n' \
      "$v" "$v" "$v"; } >"$tmp/list.txt"
    "$bin/wqltool" encrypt "$tmp/list.txt" "$tmp/v$v/URL-Blacklist.wql"
  done
  rm -f "$tmp/list.txt"
  printf '%d reloads of %d-line Domains and URL-Blacklist lists, %d queries after each, then %d of the same lists\n' \
    "$RELOADS" "$lines" "$QUERIES" "$SAME"
  printf '%-18s %-10s %14s %14s %7s\n' "MALLOC_ARENA_MAX" "cores" "reloaded MiB" "fresh MiB" "ratio"
  for run in $RUNS; do
    arenas=${run%%:*} cores=${run#*:}
    rm -rf "$tmp/a" "$tmp/b" "$tmp/registry.db"
    for d in a b; do
      mkdir -p "$tmp/$d/Includes"
      cp "$bin/Includes/"*.wql "$tmp/$d/Includes/"
    done
    install 0 "$tmp/a"
    port=$(free_port)
    pid=$(start "$tmp/a" "$port" "$arenas" "$cores")
    wait_version "$port" 0
    queries "$port" "$QUERIES"
    for i in $(seq "$RELOADS"); do
      install $((i % 2)) "$tmp/a"
      # Every other reload also gets a reload signal, as systemctl reload sends (the service
      # then checks the files at once, whatever the loader has taken already).
      if [ $((i % 2)) -eq 1 ]; then sleep 0.5; kill -HUP "$pid"; fi
      wait_version "$port" $((i % 2))
      queries "$port" "$QUERIES"
    done
    # Then the same lists written again SAME times with no URL query between (a feed that found
    # nothing new, a copy put back): each is taken, and the lists built before are kept.
    for _ in $(seq "$SAME"); do
      install $((RELOADS % 2)) "$tmp/a"
      sleep 1.5
    done
    sleep 2
    reloaded=$(rss "$pid")
    stop "$pid"

    install $((RELOADS % 2)) "$tmp/b"
    port=$(free_port)
    pid=$(start "$tmp/b" "$port" "$arenas" "$cores")
    wait_version "$port" $((RELOADS % 2))
    queries "$port" $(((RELOADS + 1) * QUERIES))
    sleep 2
    fresh=$(rss "$pid")
    stop "$pid"
    ratio=$(awk -v a="$reloaded" -v f="$fresh" 'BEGIN { printf "%.2f", a / f }')
    worst=$(awk -v r="$ratio" -v w="$worst" 'BEGIN { print (r > w ? r : w) }')
    awk -v m="$arenas" -v c="$cores" -v a="$reloaded" -v f="$fresh" -v r="$ratio" 'BEGIN {
      printf "%-18s %-10s %14.1f %14.1f %7s\n", m, c, a / 1024, f / 1024, r }'
  done
done
if awk -v w="$worst" -v m="$MAX_RATIO" 'BEGIN { exit !(w > m) }'; then
  echo "reload_memory: a ratio is above $MAX_RATIO" >&2
  exit 1
fi
