#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake preset "fuzz": clang, ASan+UBSan) and runs each *_fuzz
# target for the given number of seconds (default 60), one after the other.
#
#   fuzz/run.sh [seconds]
#
# Seeds come from fuzz/corpus/<target>/ and are only read; what a run finds goes to a scratch
# corpus under the build folder (kept between runs), crashes to its artifacts/ folder.
# QL_FUZZ_BUILD_DIR picks another build folder than the preset's build/fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=${QL_FUZZ_BUILD_DIR:-build/fuzz}

cmake --preset fuzz -B "$build" >/dev/null
targets=$(cmake --build "$build" --target help | sed -n 's/^\.\.\. \([A-Za-z0-9_]*_fuzz\)$/\1/p' | sort)
if [ -z "$targets" ]; then
  echo "no *_fuzz targets" >&2
  exit 1
fi
# shellcheck disable=SC2086
cmake --build "$build" -j "${QL_FUZZ_JOBS:-2}" --target $targets

status=0
for t in $targets; do
  work="$build/fuzz-work/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  seeds=()
  [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  echo "== $t for ${seconds}s"
  if ! "$build/bin/$t" -max_total_time="$seconds" -timeout=20 -max_len=2048 -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/" "$work/corpus" "${seeds[@]}"; then
    echo "!! $t failed; see $work/artifacts/" >&2
    status=1
  fi
done
exit $status
