#!/usr/bin/env bash
# Installs every build and test dependency on Debian 12. Idempotent, and quick when everything
# is present already: apt is only asked when something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libbenchmark-dev
  libpcre2-dev libsqlite3-dev sqlite3
  clang libclang-rt-14-dev clang-format
  g++-mingw-w64-x86-64-posix wine wine64
  curl apache2-utils wrk nginx-light procps iproute2 python3 nodejs
  dpkg-dev
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Windows cross build compiles PCRE2 from the source of the very Debian package that the
# Linux build links, fetched from Debian's source archive.
pcre2_dir=third_party/pcre2-10.42
if [ ! -f "$pcre2_dir/CMakeLists.txt" ]; then
  src_list=/etc/apt/sources.list.d/ql-debian-src.sources
  if ! grep -rqs "deb-src" /etc/apt/sources.list /etc/apt/sources.list.d/ ; then
    $SUDO tee "$src_list" >/dev/null <<'SRC'
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
    $SUDO apt-get update -qq
  fi
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get source -qq --download-only pcre2=10.42-1 >/dev/null 2>&1 ||
     apt-get source -qq --download-only pcre2 >/dev/null)
  mkdir -p third_party
  tar -xzf "$tmp"/pcre2_10.42.orig.tar.gz -C third_party
  rm -rf "$tmp"
fi
