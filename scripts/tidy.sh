#!/usr/bin/env bash
# Runs clang-tidy with the tree's .clang-tidy checks over every translation unit of ours (the
# libraries, programs, tests, benchmarks and fuzz targets of the Linux build; the win32/ sides are
# not in its compile database) and fails on any finding. The CMake preset "tidy" is a clang
# configuration that is only configured, for its compile_commands.json: no source includes a
# generated header, so nothing needs building first.
#
#   scripts/tidy.sh [file-regex...]
#
# A regular expression picks some of the files (default: all of ours). QL_TIDY_JOBS sets how
# many clang-tidy processes run at once (default: the number of processors).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
jobs=${QL_TIDY_JOBS:-$(nproc 2>/dev/null || echo 2)}

cmake --preset tidy >/dev/null
ours="^$root/(compat|crypto|feeds|httpd|phishing|platform|service|support|tools|clients|webtest|tests|bench|fuzz)/"
if [ $# -eq 0 ]; then set -- "$ours"; fi

start=$(date +%s)
status=0
log=build/tidy/tidy.log
# run-clang-tidy always asks for colours; the log is kept plain.
run-clang-tidy -p build/tidy -j "$jobs" -quiet "$@" 2>&1 | sed 's/\x1b\[[0-9;]*m//g' >"$log" ||
  status=$?
# Only the findings: not the command lines nor the counts of diagnostics suppressed elsewhere.
grep -v -E '^clang-tidy|^[0-9]+ warnings? (and [0-9]+ errors? )?generated\.$' "$log" || true
echo "tidy: $(( $(date +%s) - start ))s with $jobs jobs"
if [ "$status" -ne 0 ]; then
  echo "tidy: findings above (full log: build/tidy/tidy.log)" >&2
  exit 1
fi
