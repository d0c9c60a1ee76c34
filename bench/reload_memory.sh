#!/usr/bin/env bash
# Resident memory after reloads against a fresh load of the same lines: the service loads a
# 200,000-line Domains file, then the file is rewritten five times, one new line each time; each
# rewrite is a reload that replaces the list. A fresh service then loads the final file. What a
# list holds follows its file, so the two should be about the same.
#
# Usage: bench/reload_memory.sh [BIN_DIR] ; LINES (default 200000).
set -euo pipefail
bin=$(cd "${1:-build/release/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
LINES=${LINES:-200000}
tmp=$(mktemp -d)
# The services are started in command substitutions (not jobs of this shell): their pids are
# kept in a file and ended by pid.
trap 'kill $(cat "$tmp/pids" 2>/dev/null) 2>/dev/null || true; sleep 0.5; rm -rf "$tmp"' EXIT

python3 "$here/make_lists.py" "$tmp/plain" --lines "$LINES" --domains-only
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
start() {  # folder port -> pid
  "$bin/DODUDir" --port "$2" --base-dir "$1" --registry "$tmp/registry.db" \
    --log-file "$tmp/QLUpdate.log" >/dev/null 2>&1 &
  echo $! >>"$tmp/pids"
  echo $!
}
wait_answer() {  # port query: until the query is answered with a product (the list is in effect)
  for _ in $(seq 600); do
    curl -s -0 "http://127.0.0.1:$1/$2" | grep -q product= && return 0
    sleep 0.1
  done
  echo "no answer for $2" >&2
  return 1
}
rss() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }

mkdir -p "$tmp/a/Includes" "$tmp/b/Includes"
cp "$tmp/plain/Domains.txt" "$tmp/list.txt"
"$bin/wqltool" encrypt "$tmp/list.txt" "$tmp/a/Includes/Domains.wql"
port=$(free_port)
pid=$(start "$tmp/a" "$port")
wait_answer "$port" "url=http://x.$(head -1 "$tmp/list.txt" | cut -d= -f1)/"
for i in 1 2 3 4 5; do
  printf 'appended-%d.example=Appended %d\r\n' "$i" "$i" >>"$tmp/list.txt"
  "$bin/wqltool" encrypt "$tmp/list.txt" "$tmp/a/Includes/Domains.wql"
  wait_answer "$port" "url=http://x.appended-$i.example/"
done
# Lists that no query holds any more are freed by the service's loader within half a second.
sleep 1
appended=$(rss "$pid")

cp "$tmp/a/Includes/Domains.wql" "$tmp/b/Includes/"
port2=$(free_port)
pid2=$(start "$tmp/b" "$port2")
wait_answer "$port2" "url=http://x.appended-5.example/"
sleep 1
fresh=$(rss "$pid2")
awk -v a="$appended" -v f="$fresh" 'BEGIN {
  printf "resident after 5 reloads          %8.1f MiB\nresident after a fresh load       %8.1f MiB\nratio                             %8.2f\n", a/1024, f/1024, a/f }'
