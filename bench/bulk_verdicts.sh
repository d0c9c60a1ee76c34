#!/usr/bin/env bash
# Bulk verdicts: qlcheck query against squidGuard, each judging the same URLs from standard
# input with lists made from the same 1,000,000-line Domains and URL-Blacklist lists
# (bench/make_lists.py), one process each, in the same run. squidGuard reads its compiled
# database; qlcheck reads the enciphered lists. Each is run with all the URLs and with one, and
# its rate is the URLs over the difference in CPU time (user and system), so that loading the
# lists counts for neither, and what else the machine runs counts less than it would in elapsed
# time. Rounds alternate between the two, so that both see the same machine; the ratio is of the
# medians.
#
# Usage: bench/bulk_verdicts.sh [BIN_DIR] ; LINES (default 1000000), URLS (default 200000),
# REPEAT: each squidGuard run judges the URLs that many times over (default 5), QL_REPEAT: each
# qlcheck run (default 25: loading the lists costs qlcheck about as much CPU as a million
# verdicts, and a difference of two such runs is only as steady as the part that differs is
# large), ROUNDS (default 3). With
# STRACE=1, also the system calls of one qlcheck run over the URLs once (strace -c -f). With
# BASELINE=PATH, another qlcheck (an earlier build, say) is measured in the same rounds too.
set -euo pipefail
bin=$(cd "${1:-build/release/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
LINES=${LINES:-1000000}
URLS=${URLS:-200000}
REPEAT=${REPEAT:-5}
QL_REPEAT=${QL_REPEAT:-25}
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
sed 's|^|url=|' "$tmp/urls.txt" >"$tmp/ql-once.txt"
# squidGuard's helper input: URL, client address/name, user, method.
sed 's|$| 127.0.0.1/- - GET|' "$tmp/urls.txt" >"$tmp/sg-once.txt"
for name in ql sg; do
  times=$REPEAT
  if [ "$name" = ql ]; then times=$QL_REPEAT; fi
  for _ in $(seq "$times"); do cat "$tmp/$name-once.txt"; done >"$tmp/$name-all.txt"
  head -1 "$tmp/$name-once.txt" >"$tmp/$name-one.txt"
done

echo "-- squidGuard database"
"$here/squidguard_db.sh" "$tmp/lists" "$tmp/sg" http://127.0.0.1/blocked

# cpu COMMAND...: the CPU time (user and system) of one run, in seconds.
cpu() {
  local TIMEFORMAT='%3U + %3S' t
  t=$({ time "$@" 2>/dev/null; } 2>&1)
  echo "$t" | bc
}
ql() { "$bin/qlcheck" query --base-dir "$tmp/base" --no-count <"$1" >"$tmp/ql-out.txt"; }
base() { "$BASELINE" query --base-dir "$tmp/base" --no-count <"$1" >"$tmp/base-out.txt"; }
sg() { squidGuard -c "$tmp/sg/squidGuard.conf" <"$1" >"$tmp/sg-out.txt" 2>/dev/null; }
# rate NAME: URLs per CPU second of one round, the run with one URL taken off the run with all.
rate() {
  local all one input=${1/base/ql} queries
  queries=$(wc -l <"$tmp/$input-all.txt")
  one=$(cpu "$1" "$tmp/$input-one.txt")
  all=$(cpu "$1" "$tmp/$input-all.txt")
  echo "scale=1; ($queries - 1) / ($all - $one)" | bc
}

ql_all=() sg_all=() base_all=()
for round in $(seq "$ROUNDS"); do
  ql_all+=("$(rate ql)")
  sg_all+=("$(rate sg)")
  echo "   round $round: qlcheck ${ql_all[-1]}, squidGuard ${sg_all[-1]} URLs per CPU second"
  if [ -n "${BASELINE:-}" ]; then
    base_all+=("$(rate base)")
    echo "   round $round: baseline qlcheck ${base_all[-1]} URLs per CPU second"
  fi
done
# Both judged every URL; listed ones are counted as a check that both loaded their lists.
echo "   listed per pass over the URLs: qlcheck $(($(grep -c '^200' "$tmp/ql-out.txt") / QL_REPEAT))," \
  "squidGuard $(($(grep -c 'blocked' "$tmp/sg-out.txt") / REPEAT))"
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
q=$(median "${ql_all[@]}")
s=$(median "${sg_all[@]}")
echo
echo "URLs per CPU second (median of $ROUNDS): qlcheck $q, squidGuard $s"
echo "ratio qlcheck / squidGuard: $(echo "scale=2; $q / $s" | bc)"
if [ -n "${BASELINE:-}" ]; then
  b=$(median "${base_all[@]}")
  echo "baseline qlcheck $b: ratio qlcheck / baseline $(echo "scale=2; $q / $b" | bc)," \
    "baseline / squidGuard $(echo "scale=2; $b / $s" | bc)"
fi

if [ "${STRACE:-0}" = 1 ]; then
  echo
  echo "-- system calls of one qlcheck run over $URLS URLs (strace -c -f)"
  strace -c -f -o "$tmp/strace.txt" "$bin/qlcheck" query --base-dir "$tmp/base" --no-count \
    <"$tmp/ql-once.txt" >/dev/null
  head -25 "$tmp/strace.txt"
  if [ -n "${BASELINE:-}" ]; then
    echo "-- the same for the baseline"
    strace -c -f -o "$tmp/strace-base.txt" "$BASELINE" query --base-dir "$tmp/base" --no-count \
      <"$tmp/ql-once.txt" >/dev/null
    head -8 "$tmp/strace-base.txt"
  fi
fi
