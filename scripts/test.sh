#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests of the Linux build (debug), then
# the Windows build under Wine: its unit tests and the service cycle (scripts/windows-test.sh).
# --linux-only skips the Windows part.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"
if [ "${1:-}" != "--linux-only" ]; then
  scripts/windows-test.sh
fi
