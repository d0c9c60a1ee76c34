#!/usr/bin/env bash
# How long the service takes to serve the lists' compact forms at the sizes real lists have: a
# Domains list of DOMAINS lines (default 1,000,000) and a URL-Blacklist of URLS lines (default
# 100,000). The first request of each form builds it for the lists' snapshot; later ones are
# served from what was built. Prints each time in milliseconds, the sizes in bytes, and the
# filter's bytes per list line.
#
# Usage: bench/compact_lists.sh [BIN_DIR]
set -euo pipefail
bin=$(cd "${1:-build/release/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
DOMAINS=${DOMAINS:-1000000}
URLS=${URLS:-100000}
tmp=$(mktemp -d)
trap 'kill $(cat "$tmp/pids" 2>/dev/null) 2>/dev/null || true; sleep 0.5; rm -rf "$tmp"' EXIT

python3 "$here/make_lists.py" "$tmp/plain" --lines "$DOMAINS" --urls 10
mkdir -p "$tmp/base/Includes"
"$bin/wqltool" encrypt "$tmp/plain/Domains.txt" "$tmp/base/Includes/Domains.wql"
head -n "$URLS" "$tmp/plain/URL-Blacklist.txt" >"$tmp/urls.txt"
"$bin/wqltool" encrypt "$tmp/urls.txt" "$tmp/base/Includes/URL-Blacklist.wql"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"$bin/DODUDir" --port "$port" --base-dir "$tmp/base/" --registry "$tmp/registry.db" \
  --log-file "$tmp/QLUpdate.log" >/dev/null 2>&1 &
echo $! >>"$tmp/pids"
for _ in $(seq 1200); do
  curl -s -0 "http://127.0.0.1:$port/url=http://x.$(head -1 "$tmp/plain/Domains.txt" | cut -d= -f1)/" |
    grep -q product= && break
  sleep 0.1
done
fetch() {  # route label
  curl -s -0 -o "$tmp/out" -w "%{time_total}" "http://127.0.0.1:$port/lists/$1" |
    awk -v l="$2" -v r="$1" '{printf "%-6s %-7s %8.0f ms", r, l, $1 * 1000}'
  printf "  %10d bytes\n" "$(stat -c %s "$tmp/out")"
}
echo "Domains $DOMAINS lines, URL-Blacklist $URLS lines"
fetch filter first
fetch filter again
fetch names first
fetch names again
fetch version first
fetch filter again
awk -v b="$(stat -c %s "$tmp/out")" -v n="$((DOMAINS + URLS))" \
  'BEGIN {printf "filter: %.1f bytes per list line\n", b / n}'
