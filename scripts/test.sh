#!/usr/bin/env bash
# Sets up, builds and runs every test: unit and integration tests of the Linux build (debug), the
# Debian package in a fresh minimal Debian 12 root (tests/package/deb_test.sh), then the Windows
# build under Wine: its unit tests, the service cycle and the installer (scripts/windows-test.sh).
# --linux-only skips the Windows part.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test
# The extension's unit tests run under whichever Node.js is first on the PATH (Debian 12's is 18).
echo "test: Node.js $(node --version) ($(command -v node))"
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs"
scripts/package.sh deb
version=$(cat build/release/VERSION)
tests/package/deb_test.sh "build/packages/qlfirewall_${version}_$(dpkg --print-architecture).deb" \
  "build/packages/webext-qlfirewall_${version}_all.deb"
if [ "${1:-}" != "--linux-only" ]; then
  scripts/windows-test.sh
fi
