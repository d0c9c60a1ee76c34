#!/usr/bin/env bash
# The Windows build under Wine: cross-builds it (MinGW-w64, x86_64, static), runs the same unit
# tests as Windows programs, then drives the real service through a full cycle beside the Linux
# build (tests/wine/service_cycle.sh). Expects scripts/setup.sh --test to have run and the debug build
# (scripts/test.sh) to be there for the comparison.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# A prefix of the build's own for the build step that enciphers the sample lists and for the
# tests; quiet, and without the prompts to install Wine's .NET and HTML engines.
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)  # Debian keeps it out of PATH
export WINEPREFIX="$PWD/build/mingw/wine-prefix" WINEARCH=win64 WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p build/mingw
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine" wineboot --init >build/mingw/wineboot.txt 2>&1
  wineserver -w
fi
# One server for the whole build and test run: a server that ends between two test programs can
# drop the next one's connection, and starting one per program is slow.
wineserver -p
trap 'wineserver -k >/dev/null 2>&1 || true' EXIT
# The first command of a server starts Wine's background processes, which keep its output open:
# to a file, so that no later pipe (ctest's, the build's) waits for them.
"$wine" wineboot >build/mingw/wine-session.txt 2>&1
cmake --preset mingw >/dev/null
cmake --build --preset mingw -j "$jobs"
ctest --test-dir build/mingw -j "$jobs" --output-on-failure --timeout 600
wineserver -k >/dev/null 2>&1 || true
trap - EXIT

# The installer of the same build, which the cycle installs and uninstalls at its end.
scripts/package.sh windows
tests/wine/service_cycle.sh build/mingw/bin build/debug/bin build/packages/QLFirewallService-"$(cat build/mingw/VERSION)"-setup.exe
