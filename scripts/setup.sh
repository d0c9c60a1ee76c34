#!/usr/bin/env bash
# Installs the dependencies on Debian 12: what building and running need, and with --test also
# what only the tests and the packages need (the Windows cross build and Wine, the sanitizer and
# fuzz compilers and clang-tidy, the load tools, the packaging tools, the source of PCRE2 for the Windows
# build). Idempotent, and quick when everything is present already: apt is only asked when
# something is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libbenchmark-dev
  libpcre2-dev libsqlite3-dev sqlite3 nlohmann-json3-dev
  libcurl4-openssl-dev libsodium-dev ca-certificates
  curl procps iproute2 python3
)
test_packages=(
  clang libclang-rt-14-dev clang-format clang-tidy
  g++-mingw-w64-x86-64-posix wine wine64
  apache2-utils wrk nginx-light nodejs
  chromium chromium-driver python3-selenium firefox-esr
  dpkg-dev fakeroot lintian debootstrap systemd nsis
  squid squidguard unbound dnsmasq-base bind9-utils
)
with_tests=no
if [ "${1:-}" = "--test" ]; then
  with_tests=yes
  packages+=("${test_packages[@]}")
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# npm for the browser extension's lint tools: Debian's package where no npm is there yet (a
# Node.js from elsewhere may bring its own, and Debian's would clash with it).
if [ "$with_tests" = yes ] && ! command -v npm >/dev/null; then
  missing+=(npm)
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The Windows cross build compiles PCRE2 from the source of the very Debian package that the
# Linux build links, fetched from Debian's source archive.
pcre2_dir=third_party/pcre2-10.42
if [ "$with_tests" = yes ] && [ ! -f "$pcre2_dir/CMakeLists.txt" ]; then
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
