#!/usr/bin/env bash
# A counting process killed with SIGKILL at a random moment leaves a store that opens cleanly
# and holds every count that had returned: after each kill the counter is the last printed
# count, or one more when the kill fell between a commit and its print, and the next run goes
# on from there.
#   registry_sigkill_test.sh REGISTRY_COUNTER_HELPER
set -euo pipefail
helper=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
store=$dir/registry.db

expected_next=1
for round in 1 2 3 4 5 6; do
  out=$dir/out.$round
  : > "$out"
  "$helper" "$store" 0 print > "$out" &
  pid=$!
  # Let it count a while (a different amount each round), then kill it wherever it is.
  want=$(( 20 + RANDOM % 200 ))
  while [ "$(wc -l < "$out")" -lt "$want" ]; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "round $round: the counting process ended by itself" >&2
      exit 1
    fi
    sleep 0.01
  done
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true

  # Only whole lines count; every returned count was printed at once.
  first=$(head -n 1 "$out")
  last=$(grep -E '^[0-9]+$' "$out" | tail -n 1)
  lines=$(grep -cE '^[0-9]+$' "$out")
  if [ "$first" -ne "$expected_next" ] || [ $(( last - first + 1 )) -ne "$lines" ]; then
    echo "round $round: counts $first..$last in $lines lines, expected to start at $expected_next" >&2
    exit 1
  fi
  stored=$("$helper" "$store" get)
  if [ "$stored" -ne "$last" ] && [ "$stored" -ne $(( last + 1 )) ]; then
    echo "round $round: store holds $stored after the last returned count $last" >&2
    exit 1
  fi
  expected_next=$(( stored + 1 ))
done
echo "ok: $((expected_next - 1)) counts over 6 killed runs"
