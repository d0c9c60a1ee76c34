#!/usr/bin/env bash
# Builds the packages into build/packages/:
#   deb      the Debian packages qlfirewall_<version>_<arch>.deb (release build) and
#            webext-qlfirewall_<version>_all.deb (the browser extension), checked by lintian
#   windows  the Windows installer QLFirewallService-<version>-setup.exe (NSIS, mingw build), with
#            the browser extension
# Usage: scripts/package.sh [deb] [windows]   (no argument: both)
# The version is the build's one (CMake project VERSION), as the programs print it.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(deb windows)
scripts/setup.sh --test
jobs=$(nproc 2>/dev/null || echo 2)
out=build/packages
mkdir -p "$out"

build_deb() {
  cmake --preset release >/dev/null
  cmake --build --preset release -j "$jobs" --target DODUDir wqltool qlcheck qlreg qlsquid sample_lists
  local bin=build/release/bin
  local version arch stage
  version=$("$bin/DODUDir" --version | awk '{print $2}')
  arch=$(dpkg --print-architecture)
  stage=$out/deb-root
  rm -rf "$stage"
  install -d -m 0755 "$stage/DEBIAN" "$stage/usr/sbin" "$stage/usr/bin" \
    "$stage/usr/share/qlfirewall/Includes" "$stage/lib/systemd/system" \
    "$stage/usr/share/man/man1" "$stage/usr/share/man/man8" "$stage/usr/share/doc/qlfirewall" \
    "$stage/usr/share/doc/qlfirewall/squid" "$stage/usr/share/doc/qlfirewall/examples" \
    "$stage/etc/qlfirewall"
  install -m 0755 "$bin/DODUDir" "$stage/usr/sbin/"
  install -m 0755 "$bin/wqltool" "$bin/qlcheck" "$bin/qlreg" "$bin/qlsquid" "$stage/usr/bin/"
  strip --strip-unneeded --remove-section=.comment --remove-section=.note \
    "$stage/usr/sbin/DODUDir" "$stage"/usr/bin/*
  install -m 0644 "$bin"/Includes/*.wql "$stage/usr/share/qlfirewall/Includes/"
  install -m 0644 packaging/debian/QLFirewallService.service packaging/debian/QLFirewallFeeds.service \
    packaging/debian/QLFirewallFeeds.timer "$stage/lib/systemd/system/"
  install -m 0644 packaging/debian/feeds.conf "$stage/etc/qlfirewall/"
  printf '/etc/qlfirewall/feeds.conf\n' >"$stage/DEBIAN/conffiles"
  for page in packaging/man/*.[18]; do
    local name section
    name=$(basename "$page")
    section=${name##*.}
    sed "s/@VERSION@/$version/g" "$page" | gzip -9n >"$stage/usr/share/man/man$section/$name.gz"
  done
  install -m 0644 packaging/debian/copyright "$stage/usr/share/doc/qlfirewall/"
  # The Squid helper's sample configuration and block page (see the manual).
  install -m 0644 clients/squid/qlfirewall.conf clients/squid/ERR_QLFIREWALL \
    "$stage/usr/share/doc/qlfirewall/squid/"
  # The commented sample of the exceptions list (not installed as a list: it excepts nothing).
  install -m 0644 docs/examples/Exceptions.txt "$stage/usr/share/doc/qlfirewall/examples/"
  sed "s/@VERSION@/$version/g" packaging/debian/changelog |
    gzip -9n >"$stage/usr/share/doc/qlfirewall/changelog.gz"
  install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm \
    "$stage/DEBIAN/"

  # The shared-library dependencies, as dpkg-shlibdeps finds them for the programs.
  local scratch depends size
  scratch=$(mktemp -d)
  mkdir -p "$scratch/debian"
  printf 'Source: qlfirewall\n\nPackage: qlfirewall\nArchitecture: any\n' >"$scratch/debian/control"
  depends=$(cd "$scratch" && dpkg-shlibdeps -O "$OLDPWD/$stage/usr/sbin/DODUDir" \
    "$OLDPWD/$stage"/usr/bin/* 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
  rm -rf "$scratch"
  [ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }
  size=$(du -k -s --exclude=DEBIAN "$stage" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" \
    -e "s/@DEPENDS@/$depends/" packaging/debian/control.in >"$stage/DEBIAN/control"
  (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles"

  local deb=$out/qlfirewall_${version}_${arch}.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" | tee "$out/lintian.txt"
  echo "package: $deb"
  build_webext_deb "$version"
}

# The browser extension as Debian packages web extensions: the unpacked extension once in
# /usr/share/webext/<name>/, and a link to it where each browser looks. Debian's chromium launcher
# loads every folder in /usr/share/chromium/extensions/ (/etc/chromium.d/extensions gives them to
# it with --load-extension); Debian's firefox-esr loads an extension folder named after its id in
# /usr/share/mozilla/extensions/<Firefox's own id>/, unsigned as the system's own. The
# administrator's settings for it, /etc/qlfirewall/browser.conf, go into both browsers' policies
# through qlfirewall-browser-policy, run by the postinst (and with --remove by the prerm).
build_webext_deb() {
  local version=$1 stage=$out/webext-root size gecko_id
  local dest=$stage/usr/share/webext/qlfirewall
  local firefox_dir=$stage/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}
  gecko_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["browser_specific_settings"]["gecko"]["id"])' \
    clients/browser/extension/manifest.json)
  rm -rf "$stage"
  install -d -m 0755 "$stage/DEBIAN" "$dest" "$stage/usr/share/doc/webext-qlfirewall" \
    "$stage/usr/share/chromium/extensions" "$firefox_dir" "$stage/usr/sbin" \
    "$stage/etc/qlfirewall" "$stage/usr/share/man/man8"
  cp -R clients/browser/extension/. "$dest/"
  find "$dest" -type d -exec chmod 0755 {} +
  find "$dest" -type f -exec chmod 0644 {} +
  ln -s ../../webext/qlfirewall "$stage/usr/share/chromium/extensions/qlfirewall"
  ln -s ../../../webext/qlfirewall "$firefox_dir/$gecko_id"
  install -m 0755 packaging/debian/qlfirewall-browser-policy "$stage/usr/sbin/"
  install -m 0644 packaging/debian/browser.conf "$stage/etc/qlfirewall/"
  printf '/etc/qlfirewall/browser.conf\n' >"$stage/DEBIAN/conffiles"
  sed "s/@VERSION@/$version/g" packaging/man-webext/qlfirewall-browser-policy.8 | gzip -9n \
    >"$stage/usr/share/man/man8/qlfirewall-browser-policy.8.gz"
  install -m 0755 packaging/debian/postinst-webext "$stage/DEBIAN/postinst"
  install -m 0755 packaging/debian/prerm-webext "$stage/DEBIAN/prerm"
  install -m 0755 packaging/debian/postrm-webext "$stage/DEBIAN/postrm"
  install -m 0644 packaging/debian/copyright "$stage/usr/share/doc/webext-qlfirewall/"
  sed "s/@VERSION@/$version/g" packaging/debian/changelog-webext |
    gzip -9n >"$stage/usr/share/doc/webext-qlfirewall/changelog.gz"
  size=$(du -k -s --exclude=DEBIAN "$stage" | cut -f1)
  sed -e "s/@VERSION@/$version/" -e "s/@SIZE@/$size/" packaging/debian/control-webext.in \
    >"$stage/DEBIAN/control"
  (cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
    xargs -0 md5sum >DEBIAN/md5sums)
  chmod 0644 "$stage/DEBIAN/md5sums" "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles"
  local deb=$out/webext-qlfirewall_${version}_all.deb
  dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
  lintian --fail-on error --suppress-tags-from-file /dev/null "$deb" | tee "$out/lintian-webext.txt"
  echo "package: $deb"
}

build_windows() {
  cmake --preset mingw >/dev/null
  cmake --build --preset mingw -j "$jobs" --target DODUDir wqltool qlcheck qlreg sample_lists
  local bin=build/mingw/bin version
  version=$(cat build/mingw/VERSION)
  local exe=$out/QLFirewallService-${version}-setup.exe
  makensis -V2 -DVERSION="$version" -DBIN="$PWD/$bin" -DOUTFILE="$PWD/$exe" \
    -DEXTENSION="$PWD/clients/browser/extension" -DEXAMPLES="$PWD/docs/examples" \
    packaging/windows/QLFirewallService.nsi
  echo "package: $exe"
}

for t in "${targets[@]}"; do
  case "$t" in
    deb) build_deb ;;
    windows) build_windows ;;
    *) echo "usage: scripts/package.sh [deb] [windows]" >&2; exit 2 ;;
  esac
done
