#!/usr/bin/env bash
# Bulk verdicts: qlcheck query against squidGuard, each judging the same URLs from standard
# input with lists made from the same 1,000,000-line Domains and URL-Blacklist lists
# (bench/make_lists.py), one process each, in the same run. squidGuard reads its compiled
# database; qlcheck reads the enciphered lists. Each is run with all the URLs and with one, and
# its rate is the URLs over the difference, so that loading the lists counts for neither. Rounds
# alternate between the two, so that both see the same machine; the ratio is of the medians.
#
# Usage: bench/bulk_verdicts.sh [BIN_DIR] ; LINES (default 1000000), URLS (default 200000),
# ROUNDS (default 3). With STRACE=1, also the system calls of one qlcheck run (strace -c -f).
set -euo pipefail
bin=$(cd "${1:-build/release/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
LINES=${LINES:-1000000}
URLS=${URLS:-200000}
ROUNDS=${ROUNDS:-3}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

echo "-- lists: $LINES lines each, $URLS URLs"
python3 "$here/make_lists.py" "$tmp/lists" --lines "$LINES" --urls "$URLS" >/dev/null
mkdir -p "$tmp/base/Includes"
"$bin/wqltool" encrypt "$tmp/lists/Domains.txt" "$tmp/base/Includes/Domains.wql"
"$bin/wqltool" encrypt "$tmp/lists/URL-Blacklist.txt" "$tmp/base/Includes/URL-Blacklist.wql"
# Every URL over http: squidGuard and the engine judge the same text either way.
sed 's|^https://|http://|' "$tmp/lists/urls.txt" >"$tmp/urls.txt"
sed 's|^|url=|' "$tmp/urls.txt" >"$tmp/ql-all.txt"
head -1 "$tmp/ql-all.txt" >"$tmp/ql-one.txt"
# squidGuard's helper input: URL, client address/name, user, method.
sed 's|$| 127.0.0.1/- - GET|' "$tmp/urls.txt" >"$tmp/sg-all.txt"
head -1 "$tmp/sg-all.txt" >"$tmp/sg-one.txt"

echo "-- squidGuard database"
mkdir -p "$tmp/sg/db/listed" "$tmp/sg/log"
cut -d= -f1 "$tmp/lists/Domains.txt" | tr -d '\r' >"$tmp/sg/db/listed/domains"
cut -d= -f2- "$tmp/lists/URL-Blacklist.txt" | tr -d '\r' | sed 's|^http://||' >"$tmp/sg/db/listed/urls"
cat >"$tmp/sg/squidGuard.conf" <<CONF
dbhome $tmp/sg/db
logdir $tmp/sg/log

dest listed {
        domainlist listed/domains
        urllist listed/urls
}

acl {
        default {
                pass !listed all
                redirect http://127.0.0.1/blocked
        }
}
CONF
squidGuard -C all -c "$tmp/sg/squidGuard.conf" >/dev/null 2>&1 </dev/null

# seconds COMMAND...: the elapsed time of one run, in seconds.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  echo "$end - $start" | bc
}
ql() { "$bin/qlcheck" query --base-dir "$tmp/base" --no-count <"$1" >"$tmp/ql-out.txt"; }
sg() { squidGuard -c "$tmp/sg/squidGuard.conf" <"$1" >"$tmp/sg-out.txt" 2>/dev/null; }
# rate NAME: URLs per second of one round, the run with one URL taken off the run with all.
rate() {
  local all one
  one=$(seconds "$1" "$tmp/$1-one.txt")
  all=$(seconds "$1" "$tmp/$1-all.txt")
  echo "scale=1; ($URLS - 1) / ($all - $one)" | bc
}

ql_all=() sg_all=()
for round in $(seq "$ROUNDS"); do
  ql_all+=("$(rate ql)")
  sg_all+=("$(rate sg)")
  echo "   round $round: qlcheck ${ql_all[-1]} URLs/s, squidGuard ${sg_all[-1]} URLs/s"
done
# Both judged every URL; listed ones are counted as a check that both loaded their lists.
echo "   listed: qlcheck $(grep -c '^200' "$tmp/ql-out.txt"), squidGuard $(grep -c 'blocked' "$tmp/sg-out.txt")"
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
q=$(median "${ql_all[@]}")
s=$(median "${sg_all[@]}")
echo
echo "URLs/s (median of $ROUNDS): qlcheck $q, squidGuard $s"
echo "ratio qlcheck / squidGuard: $(echo "scale=2; $q / $s" | bc)"

if [ "${STRACE:-0}" = 1 ]; then
  echo
  echo "-- system calls of one qlcheck run over $URLS URLs (strace -c -f)"
  strace -c -f -o "$tmp/strace.txt" "$bin/qlcheck" query --base-dir "$tmp/base" --no-count \
    <"$tmp/ql-all.txt" >/dev/null
  head -25 "$tmp/strace.txt"
fi
