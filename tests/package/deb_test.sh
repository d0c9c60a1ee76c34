#!/usr/bin/env bash
# The Debian package in a fresh minimal Debian 12 root (debootstrap, cached under
# build/package-test/ between runs): installed with dpkg in a chroot, its files checked, its unit
# verified with systemd-analyze, the packaged program started as the unit's ExecStart would start
# it (as the service user, with the folders systemd would make) and queried, then removed and
# purged; nothing of it may be left behind. With the browser extension's package as well, that one
# is installed beside it, its manifest checked where Debian's chromium looks for extensions, the
# browsers' policies written from the administrator's browser.conf (an administrator's own Firefox
# policies kept), and purged with it.
#
# Usage: tests/package/deb_test.sh PACKAGE.deb [WEBEXT.deb]   (as root; the caller's sudo otherwise)
set -euo pipefail

deb=$(realpath "$1")
webext=
[ -n "${2:-}" ] && webext=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
if [ "$(id -u)" -ne 0 ]; then exec sudo "$0" "$@"; fi

# What the package needs beside minbase, so that dpkg -i works without the network; systemd for
# systemd-analyze; python3 for the extension's policy tool. The cached root is named after this
# list.
include=adduser,passwd,libpcre2-8-0,libsqlite3-0,libstdc++6,libcurl4,libsodium23,systemd,curl,ca-certificates,python3
cache=$top/build/package-test
tarball=$cache/bookworm-minbase-$(echo "$include" | md5sum | cut -c1-8).tar
mkdir -p "$cache"
if [ ! -f "$tarball" ]; then
  echo "-- debootstrap a minimal Debian 12 root (once; cached in $tarball)"
  # A mirror may fail a download now and then: three tries, the packages fetched so far kept
  # between them.
  mkdir -p "$cache/debs"
  for attempt in 1 2 3; do
    fresh=$(mktemp -d "$cache/root.XXXXXX")
    if timeout 1200 debootstrap --variant=minbase --include="$include" \
      --cache-dir="$(realpath "$cache/debs")" bookworm "$fresh" http://deb.debian.org/debian \
      >"$cache/debootstrap.txt" 2>&1; then
      break
    fi
    tail -n 5 "$cache/debootstrap.txt" >&2
    rm -rf "$fresh"
    if [ "$attempt" = 3 ]; then exit 1; fi
    echo "-- debootstrap failed (try $attempt of 3); again"
  done
  rm -rf "$fresh"/var/cache/apt/archives/*.deb
  tar -C "$fresh" -cf "$tarball.part" .
  mv "$tarball.part" "$tarball"
  rm -rf "$fresh"
fi

root=$(mktemp -d /tmp/ql_deb_root.XXXXXX)
before=$(mktemp /tmp/ql_deb_files.XXXXXX)
server_pid=
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$root"
  rm -f "$before" "$before".*
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
in_root() { chroot "$root" "$@"; }

tar -C "$root" -xf "$tarball"
chmod 0755 "$root"  # mktemp made it 0700, which would keep the service user out
# The programs read /proc/self (their own path); where mounting is not allowed they do without.
mount -t proc proc "$root/proc" 2>/dev/null || echo "   (no /proc in the root: mounting is not allowed here)"
# Every file of the root (name, owner, mode) before the package, to compare with after the
# purge; dpkg's and apt's own records and logs, the account files' backups and /run (a tmpfs at
# boot) aside.
snapshot() {
  (cd "$root" && find . -xdev \( -path ./proc -o -path ./tmp -o -path ./run -o -path ./var/lib/dpkg \
    -o -path ./var/cache -o -path ./var/log/apt -o -name dpkg.log -o -name alternatives.log \
    -o -path './etc/*-' \) -prune -o -printf '%p %u:%g %m\n' | sort)
}
snapshot >"$before"

echo "-- dpkg -i $(basename "$deb")"
cp "$deb" "$root/tmp/package.deb"
in_root dpkg -i /tmp/package.deb >"$root/tmp/install.txt" 2>&1 ||
  { cat "$root/tmp/install.txt" >&2; fail "dpkg -i"; }
grep -i "warning\|error" "$root/tmp/install.txt" && fail "the install printed warnings"

echo "-- files, user, folders"
for f in /usr/sbin/DODUDir /usr/bin/wqltool /usr/bin/qlcheck /usr/bin/qlreg /usr/bin/qlsquid \
  /usr/share/man/man1/qlsquid.1.gz /usr/share/doc/qlfirewall/squid/qlfirewall.conf \
  /usr/share/doc/qlfirewall/squid/ERR_QLFIREWALL /usr/share/doc/qlfirewall/examples/Exceptions.txt \
  /lib/systemd/system/QLFirewallService.service /lib/systemd/system/QLFirewallFeeds.service \
  /lib/systemd/system/QLFirewallFeeds.timer /etc/qlfirewall/feeds.conf \
  /etc/systemd/system/timers.target.wants/QLFirewallFeeds.timer /usr/share/man/man8/DODUDir.8.gz \
  /usr/share/man/man1/wqltool.1.gz /usr/share/man/man1/qlcheck.1.gz /usr/share/man/man1/qlreg.1.gz \
  /usr/share/doc/qlfirewall/copyright /var/lib/qlfirewall/Includes/Cookies.wql \
  /var/lib/qlfirewall/Includes/URL-Blacklist.wql \
  /etc/systemd/system/multi-user.target.wants/QLFirewallService.service; do
  [ -e "$root$f" ] || [ -L "$root$f" ] || fail "$f is missing"
done
in_root getent passwd qlfirewall | grep -q ':/var/lib/qlfirewall:/usr/sbin/nologin$' ||
  fail "no system user qlfirewall"
[ "$(in_root stat -c %U /var/lib/qlfirewall)" = qlfirewall ] || fail "the state folder is not the user's"
version=$(in_root /usr/sbin/DODUDir --version)
for tool in wqltool qlcheck qlreg qlsquid; do
  [ "$(in_root "$tool" --version)" = "$tool ${version#DODUDir }" ] || fail "$tool --version"
done
echo "   $version"

echo "-- systemd-analyze verify"
in_root systemd-analyze verify --man=no /lib/systemd/system/QLFirewallService.service \
  /lib/systemd/system/QLFirewallFeeds.service /lib/systemd/system/QLFirewallFeeds.timer \
  >"$root/tmp/verify.txt" 2>&1 || { cat "$root/tmp/verify.txt" >&2; fail "systemd-analyze verify"; }
[ -s "$root/tmp/verify.txt" ] && { cat "$root/tmp/verify.txt" >&2; fail "the units have warnings"; }
unit=$root/lib/systemd/system/QLFirewallService.service
feeds_unit=$root/lib/systemd/system/QLFirewallFeeds.service
for line in User=qlfirewall StateDirectory=qlfirewall LogsDirectory=qlfirewall NoNewPrivileges=yes \
  ProtectSystem=strict ProtectHome=yes PrivateTmp=yes CapabilityBoundingSet= \
  'RestrictAddressFamilies=AF_INET AF_UNIX'; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
# The feeds update: the main unit's sandbox, as the service user, on a daily persistent timer.
for line in $(grep -E '^(User|Protect|Private|NoNew|Restrict[A-Z]|Capability|Ambient|SystemCall|Lock|RemoveIPC|StateDirectory=)' "$unit" |
  grep -v '^RestrictAddressFamilies' | tr ' ' '~'); do
  grep -qx "${line//\~/ }" "$feeds_unit" || fail "the feeds unit lacks ${line//\~/ }"
done
for line in OnCalendar=daily RandomizedDelaySec=1h Persistent=true; do
  grep -qx "$line" "$root/lib/systemd/system/QLFirewallFeeds.timer" || fail "the timer lacks $line"
done
grep -v '^#' "$root/etc/qlfirewall/feeds.conf" | grep -q . && fail "feeds.conf is not all comments"
grep -qx /etc/qlfirewall/feeds.conf "$root/var/lib/dpkg/info/qlfirewall.conffiles" ||
  fail "feeds.conf is not a conffile"

echo "-- the packaged program as ExecStart starts it, as the service user"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
# What systemd does first: the state and logs folders, owned by the user.
install -d -o "$(in_root id -u qlfirewall)" -g "$(in_root id -g qlfirewall)" -m 0750 \
  "$root/var/lib/qlfirewall" "$root/var/log/qlfirewall"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
# shellcheck disable=SC2086  # ExecStart's words are plain here
chroot --userspec=qlfirewall:qlfirewall "$root" $exec_start --port "$port" \
  >"$root/tmp/service.txt" 2>&1 &
server_pid=$!
answer=
for _ in $(seq 300); do
  answer=$(curl -s -0 "http://127.0.0.1:$port/url=http://www.evil-bank.example/login" || true)
  [ -n "$answer" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$root/tmp/service.txt" >&2; fail "the service ended"; }
  sleep 0.1
done
case "$answer" in *"product=Fake Bank"*) ;; *) fail "unexpected answer: $answer" ;; esac
curl -s -0 "http://127.0.0.1:$port/cookie=tracker.example.com" | grep -q "Example Tracker" ||
  fail "cookie query"

echo "-- the feeds update as its unit starts it, as the service user, into the running service"
# The packaged feeds file is all comments: nothing to do, and a clean exit.
feeds_start=$(sed -n 's/^ExecStart=//p' "$feeds_unit")
# shellcheck disable=SC2086
chroot --userspec=qlfirewall:qlfirewall "$root" $feeds_start >"$root/tmp/feeds.txt" 2>&1 ||
  { cat "$root/tmp/feeds.txt" >&2; fail "the feeds update with the packaged feeds file"; }
printf '0.0.0.0 fed.feeds-test.example fed2.feeds-test.example\n' >"$root/tmp/hosts.txt"
printf '[test]\nlist = URL-Blacklist\nformat = hosts\nurl = file:///tmp/hosts.txt\nproduct = Fed\n' \
  >"$root/tmp/feeds.conf"
chmod 0644 "$root/tmp/hosts.txt" "$root/tmp/feeds.conf"
# With the unit's UMask, as systemd would start it.
# shellcheck disable=SC2086
(umask "$(sed -n 's/^UMask=//p' "$feeds_unit")" &&
  chroot --userspec=qlfirewall:qlfirewall "$root" ${feeds_start/\/etc\/qlfirewall\/feeds.conf//tmp/feeds.conf}) \
  >"$root/tmp/feeds.txt" 2>&1 || { cat "$root/tmp/feeds.txt" >&2; fail "the feeds update"; }
grep -q "list URL-Blacklist: installed 2 entries" "$root/tmp/feeds.txt" ||
  { cat "$root/tmp/feeds.txt" >&2; fail "the feeds update did not install the list"; }
fed_answer=
for _ in $(seq 100); do
  fed_answer=$(curl -s -0 "http://127.0.0.1:$port/url=http://fed.feeds-test.example/" || true)
  case "$fed_answer" in *"product=Fed"*) break ;; esac
  sleep 0.1
done
case "$fed_answer" in *"product=Fed"*) ;; *) fail "the service did not take the fed list: $fed_answer" ;; esac
[ "$(in_root stat -c %a /var/lib/qlfirewall/Includes/URL-Blacklist.wql)" = 640 ] ||
  fail "the fed list is not mode 0640"
kill -TERM "$server_pid"
wait "$server_pid" || fail "the service did not end cleanly"
server_pid=
[ -s "$root/var/lib/qlfirewall/registry.db" ] || fail "no counters in the state folder"
[ -f "$root/var/log/qlfirewall/QLUpdate.log" ] || fail "no event log in the logs folder"
[ "$(in_root stat -c %U /var/lib/qlfirewall/registry.db)" = qlfirewall ] ||
  fail "the store is not the service user's"
in_root qlreg --registry /var/lib/qlfirewall/registry.db query \
  'HKLM\SOFTWARE\Marrowick Limited\Trevok - Quellor 2\Stats\Browser\Detected' | grep -q '^Cookies' ||
  fail "the counters are not in the store"
echo "   answered: $(echo "$answer" | head -n 1)"

if [ -n "$webext" ]; then
  echo "-- dpkg -i $(basename "$webext")"
  cp "$webext" "$root/tmp/webext.deb"
  in_root dpkg -i /tmp/webext.deb >"$root/tmp/install.txt" 2>&1 ||
    { cat "$root/tmp/install.txt" >&2; fail "dpkg -i the extension"; }
  grep -i "warning\|error" "$root/tmp/install.txt" && fail "the extension's install printed warnings"
  ext=$root/usr/share/chromium/extensions/qlfirewall
  [ -f "$ext/manifest.json" ] || fail "no manifest in /usr/share/chromium/extensions/qlfirewall"
  # Firefox finds it by its id in the folder of Firefox's own id, as the same files.
  gecko_id=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["browser_specific_settings"]["gecko"]["id"])' \
    "$ext/manifest.json")
  firefox_ext=$root/usr/share/mozilla/extensions/{ec8030f7-c20a-464f-9b0e-13a3a9e97384}/$gecko_id
  [ "$(cd "$firefox_ext" && pwd -P)" = "$(cd "$ext" && pwd -P)" ] ||
    fail "no extension for Firefox at /usr/share/mozilla/extensions/{ec8030f7-...}/$gecko_id"
  # The manifest as Chromium reads it: Manifest V3, the package's version, and every file it
  # names present in the installed folder.
  python3 - "$ext" "${version#DODUDir }" <<'PY' || fail "the installed extension's manifest"
import json, os, sys
folder, version = sys.argv[1], sys.argv[2]
m = json.load(open(os.path.join(folder, "manifest.json")))
assert m["manifest_version"] == 3, m["manifest_version"]
assert m["version"] == version, (m["version"], version)
assert m["browser_specific_settings"]["gecko"]["id"]
named = [m["background"]["service_worker"], m["action"]["default_popup"], m["options_ui"]["page"],
         m["storage"]["managed_schema"]]
named += list(m["icons"].values()) + list(m["action"]["default_icon"].values())
named += [r for w in m["web_accessible_resources"] for r in w["resources"] if "*" not in r]
missing = [f for f in named if not os.path.isfile(os.path.join(folder, f))]
assert not missing, missing
print("   manifest: %s %s, %d files named, all present" % (m["name"], m["version"], len(named)))
PY

  echo "-- the browsers' policies from /etc/qlfirewall/browser.conf"
  chromium_policy=$root/etc/chromium/policies/managed/qlfirewall.json
  firefox_policies=$root/etc/firefox/policies/policies.json
  grep -qx /etc/qlfirewall/browser.conf "$root/var/lib/dpkg/info/webext-qlfirewall.conffiles" ||
    fail "browser.conf is not a conffile"
  grep -v '^#' "$root/etc/qlfirewall/browser.conf" | grep -q . && fail "browser.conf is not all comments"
  # Nothing set: no policy at all, today's defaults hold.
  [ -e "$chromium_policy" ] || [ -e "$firefox_policies" ] && fail "policies written with nothing set"
  # An administrator's own Firefox policies, then settings of their own, applied as the manual says.
  mkdir -p "$root/etc/firefox/policies"
  printf '{"policies": {"DisableTelemetry": true}}\n' >"$firefox_policies"
  printf 'serviceAddress = http://127.0.0.1:4000\nfailClosed = true\n' >>"$root/etc/qlfirewall/browser.conf"
  in_root qlfirewall-browser-policy >"$root/tmp/policy.txt" 2>&1 ||
    { cat "$root/tmp/policy.txt" >&2; fail "qlfirewall-browser-policy"; }
  python3 - "$chromium_policy" "$firefox_policies" "$ext/manifest.json" <<'PY' ||
import base64, hashlib, json, sys
chromium, firefox, manifest = (json.load(open(p)) for p in sys.argv[1:])
digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
chromium_id = "".join(chr(ord("a") + int(c, 16)) for c in digest)
want = {"serviceAddress": "http://127.0.0.1:4000", "failClosed": True}
assert chromium == {"3rdparty": {"extensions": {chromium_id: want}}}, chromium
gecko_id = manifest["browser_specific_settings"]["gecko"]["id"]
assert firefox == {"policies": {"DisableTelemetry": True,
                                "3rdparty": {"Extensions": {gecko_id: want}}}}, firefox
print("   Chromium's policy for %s, Firefox's for %s beside the administrator's" %
      (chromium_id, gecko_id))
PY
    fail "the policies written from browser.conf"
  in_root dpkg --purge webext-qlfirewall >"$root/tmp/purge.txt" 2>&1 ||
    { cat "$root/tmp/purge.txt" >&2; fail "purge the extension"; }
  [ -e "$ext" ] && fail "the extension is still there after purge"
  [ -e "$firefox_ext" ] && fail "the Firefox extension is still there after purge"
  [ -e "$chromium_policy" ] && fail "Chromium's policy is still there after purge"
  [ -e "$root/etc/chromium" ] && fail "/etc/chromium is still there after purge"
  [ -e "$root/etc/qlfirewall/browser.conf" ] && fail "browser.conf is still there after purge"
  # The administrator's Firefox policies are theirs again as they wrote them.
  python3 -c 'import json,sys; assert json.load(open(sys.argv[1])) == {"policies": {"DisableTelemetry": True}}' \
    "$firefox_policies" || fail "the administrator's Firefox policies after purge"
  rm -r "$root/etc/firefox"
fi

echo "-- remove, then purge"
in_root dpkg --remove qlfirewall >"$root/tmp/remove.txt" 2>&1 || { cat "$root/tmp/remove.txt" >&2; fail "remove"; }
[ -e "$root/usr/sbin/DODUDir" ] && fail "the program is still there after remove"
[ -d "$root/var/lib/qlfirewall" ] || fail "remove took the state (only purge may)"
in_root dpkg --purge qlfirewall >"$root/tmp/purge.txt" 2>&1 || { cat "$root/tmp/purge.txt" >&2; fail "purge"; }
rm -f "$root"/tmp/*.txt "$root/tmp/package.deb"
snapshot >"$before.after"
diff "$before" "$before.after" >&2 || fail "the purge left something behind (or took something)"
in_root getent passwd qlfirewall >/dev/null && fail "the user is still there"
echo "== Debian package test passed"
