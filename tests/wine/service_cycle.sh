#!/usr/bin/env bash
# The Windows build as a real service under Wine, driven from Linux: install, start, queries over
# HTTP (curl and a raw-socket client) answered byte for byte like the Linux build's, pause (no
# new connection served) and continue, the counters read back with `reg query`, stop, uninstall.
#
# Usage: service_cycle.sh WINDOWS_BIN_DIR LINUX_BIN_DIR [INSTALLER]
#   WINDOWS_BIN_DIR holds DODUDir.exe, service_control_probe.exe and Includes\*.wql;
#   LINUX_BIN_DIR holds DODUDir, qlreg and the same Includes/;
#   INSTALLER, the Windows installer (scripts/package.sh windows): installed silently, queried,
#   uninstalled silently at the end.
#
# Each service listens on a free port of its own, never on the default 21322, where another
# service of the machine may answer in its place.
#
# Wine notes: a fresh prefix per run; one wineserver kept alive for the whole run (`-p`), since
# Wine ends services about a second after the last command otherwise; the output of the first
# Wine command is sent to a file, never a pipe (it stays attached to the processes it starts).
set -euo pipefail

win_bin=$(cd "$1" && pwd)
linux_bin=$(cd "$2" && pwd)
installer=${3:+$(realpath "$3")}
here=$(cd "$(dirname "$0")" && pwd)
answers="$here/../integration/answers.py"

wine=$(command -v wine64 || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "wine64 is not installed" >&2; exit 1; }
wineserver=$(command -v wineserver)

work=$(mktemp -d /tmp/ql_wine_cycle.XXXXXX)
# The debug channel stays on: the service's status reports arrive there, one per report.
export WINEPREFIX="$work/prefix" WINEARCH=win64 WINEDEBUG=-all,warn+debugstr \
  WINEDLLOVERRIDES="mscoree,mshtml="
service=QLFirewallService
product_id=55274-640-2673064-23950
stats_key='HKLM\SOFTWARE\Marrowick Limited\Trevok - Quellor 2\Stats\Browser\Detected'
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
win_port=$(free_port)
linux_pid=

step() { echo "-- $*"; }
fail() {
  echo "FAILED: $*" >&2
  for f in "$work"/*.txt "$WINEPREFIX/drive_c/QLUpdate.log"; do
    [ -f "$f" ] && { echo "== $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}
cleanup() {
  [ -n "$linux_pid" ] && kill "$linux_pid" 2>/dev/null && wait "$linux_pid" 2>/dev/null
  "$wineserver" -k >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

probe() { "$wine" 'C:\QLFirewall\service_control_probe.exe' "$@"; }

# The statuses a probe printed ("state<TAB>checkpoint=N<TAB>waithint=N<TAB>accepted=N...") must
# be, in order, reports of the expected sequence ("state/checkpoint/accepted" items): polling
# may miss a short-lived report but never sees one out of order or one that is not there. The
# last one must be the sequence's last.
check_states() {
  python3 - "$1" "$2" <<'EOF' || fail "state reports in $1 do not follow: $2"
import re, sys
expected = [tuple(item.rsplit("/", 2)) for item in sys.argv[2].split(",")]
seen = []
for line in open(sys.argv[1]):
    m = re.match(r"^([a-z ]+)\tcheckpoint=(\d+)\twaithint=(\d+)\taccepted=(\d+)\texit=(\d+)", line)
    if m:
        seen.append(m.groups())
i = 0
for state, cp, hint, accepted, exit_code in seen:
    # A service never started shows the manager's own exit code (1077).
    if state != "stopped" and (exit_code != "0" or hint != "5000"):
        sys.exit("bad report %r" % ((state, cp, hint, accepted, exit_code),))
    while i < len(expected) and expected[i] != (state, cp, accepted):
        i += 1
    if i == len(expected):
        sys.exit("unexpected report %r after %r" % ((state, cp, accepted), seen))
if not seen or (seen[-1][0], seen[-1][1], seen[-1][3]) != expected[-1]:
    sys.exit("did not settle in %r: %r" % (expected[-1], seen))
print("   states: " + " > ".join("%s %s" % (s[0], s[1]) for s in seen))
EOF
}

http_ok() {  # port target: the status line of a curl HTTP/1.0 exchange
  curl -s -0 -i --max-time 60 "http://127.0.0.1:$1$2" | head -n 1 | tr -d '\r'
}

step "fresh Wine prefix"
# The prefix is made by a server of its own, which is let end; then the persistent one starts,
# so that every later Wine command (and the service) uses one server with one service manager.
"$wine" wineboot --init >"$work/wineboot.txt" 2>&1 || fail "wineboot"
"$wineserver" -w
"$wineserver" -p
install_dir="$WINEPREFIX/drive_c/QLFirewall"
mkdir -p "$install_dir"
cp "$win_bin/DODUDir.exe" "$win_bin/service_control_probe.exe" "$install_dir/"
# The lists not beside the program but in a folder of their own (with a blank in its name),
# which the installed service finds only when it keeps its --base-dir.
lists_dir="$WINEPREFIX/drive_c/QL lists"
mkdir -p "$lists_dir/Includes"
cp "$win_bin"/Includes/*.wql "$lists_dir/Includes/"
# The identity the integrity route proves, where the 32-bit program reads it.
"$wine" reg add 'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion' /v ProductId /t REG_SZ \
  /d "$product_id" /f /reg:32 >"$work/reg-add.txt" 2>&1 || fail "reg add"

step "the Linux build beside it, with the same lists and identity"
linux_dir="$work/linux"
mkdir -p "$linux_dir/Includes"
cp "$linux_bin"/Includes/*.wql "$linux_dir/Includes/"
"$linux_bin/qlreg" --registry "$linux_dir/registry.db" set \
  'HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion' ProductId REG_SZ "$product_id"
linux_port=$(free_port)
while [ "$linux_port" = "$win_port" ]; do linux_port=$(free_port); done
"$linux_bin/DODUDir" --port "$linux_port" --base-dir "$linux_dir/" \
  --registry "$linux_dir/registry.db" --log-file "$linux_dir/QLUpdate.log" \
  >"$work/linux-service.txt" 2>&1 &
linux_pid=$!

step "/INSTALL /SILENT --port $win_port --base-dir 'C:\QL lists\'"
# The install and uninstall runs start a listener of their own for a moment (the module is
# created before the switches are read): they are given the service's port as well.
"$wine" 'C:\QLFirewall\DODUDir.exe' /INSTALL /SILENT --port "$win_port" \
  --base-dir 'C:\QL lists\' >"$work/install.txt" 2>&1 ||
  fail "install run ended with $?"
grep -q "failed" "$work/install.txt" && fail "install reported a failure"
probe query "$service" >"$work/query-installed.txt" 2>&1 || fail "the installed service is unknown"
check_states "$work/query-installed.txt" "stopped/0/0"
# A failure is shown even with SILENT; with no desktop to show a box on, it goes to the console.
"$wine" 'C:\QLFirewall\DODUDir.exe' /INSTALL /SILENT --port "$win_port" \
  >"$work/install-again.txt" 2>&1 || true
# (The error text is the system's own: Wine words it differently from Windows.)
grep -q '^Service "Trevok-Quellor 2 Firewall Service" failed to install with error: ".*"' \
  "$work/install-again.txt" || fail "a second install did not report its failure"

step "start, poll for running"
probe start "$service" >"$work/start.txt" 2>&1 || fail "start"
probe wait "$service" running 60 >>"$work/start.txt" 2>&1 || fail "the service did not run"
check_states "$work/start.txt" "stopped/0/0,start pending/0/0,running/0/7"
for _ in $(seq 600); do
  [ "$(http_ok "$win_port" /)" = "HTTP/1.0 404" ] && [ "$(http_ok "$linux_port" /)" = "HTTP/1.0 404" ] && break
  sleep 0.1
done

step "the same requests to both builds: byte-identical answers (Date aside)"
python3 "$answers" compare "$linux_port" "$win_port" >"$work/compare.txt" 2>&1 ||
  fail "the Windows build answers differently"
tail -n 1 "$work/compare.txt"
for target in /url=http://www.evil-bank.example/ /cookie=tracker.example.com /stats; do
  a=$(curl -s -0 -i --max-time 60 "http://127.0.0.1:$linux_port$target" | grep -av '^Date: ')
  b=$(curl -s -0 -i --max-time 60 "http://127.0.0.1:$win_port$target" | grep -av '^Date: ')
  [ "$a" = "$b" ] || fail "curl $target: '$a' against '$b'"
  case "$a" in "HTTP/1.0 200"*) ;; *) fail "curl $target: $a" ;; esac
done
echo "   curl: same answers"

step "a burst of connections at once, to both"
python3 "$answers" burst "$win_port" 300 >"$work/burst.txt" 2>&1 || fail "not every connection was answered"
python3 "$answers" burst "$linux_port" 300 >/dev/null 2>&1 || fail "the Linux build missed connections"
echo "   $(cat "$work/burst.txt")"

step "pause: a new connection waits in the backlog until continue"
probe control "$service" 2 >"$work/pause.txt" 2>&1 || fail "pause"
check_states "$work/pause.txt" "running/0/7,pause pending/0/7,pause pending/1/7,pause pending/2/7,paused/0/7"
request='GET /cookie=tracker.example.com HTTP/1.0\r\n\r\n'
python3 "$answers" get "$win_port" "$request" >"$work/held.bin" 2>"$work/held-error.txt" &
held_pid=$!
sleep 2
kill -0 "$held_pid" 2>/dev/null || fail "a connection was served while paused"
[ -s "$work/held.bin" ] && fail "an answer came while paused"
probe control "$service" 4 >"$work/interrogate.txt" 2>&1 || fail "interrogate"
check_states "$work/interrogate.txt" "paused/0/7"
probe control "$service" 3 >"$work/continue.txt" 2>&1 || fail "continue"
check_states "$work/continue.txt" "paused/0/7,continue pending/0/7,continue pending/1/7,continue pending/2/7,running/0/7"
wait "$held_pid" || fail "the held connection failed"
head -c 14 "$work/held.bin" | grep -q '^HTTP/1.0 200' || fail "the held connection got no answer"
python3 "$answers" get "$linux_port" "$request" >/dev/null
echo "   the held connection was answered after continue"
probe control "$service" 128 >"$work/user-code.txt" 2>&1 || fail "user-defined code"
check_states "$work/user-code.txt" "running/0/7"

step "counters in the registry (32-bit view), equal to the Linux build's"
"$wine" reg query "$stats_key" /reg:32 >"$work/counters.txt" 2>&1 || fail "reg query"
"$linux_bin/qlreg" --registry "$linux_dir/registry.db" query "$stats_key" >"$work/linux-counters.txt"
python3 - "$work/counters.txt" "$work/linux-counters.txt" <<'EOF' || fail "counters differ"
import re, sys
win = {m.group(1): int(m.group(2), 16) for m in
       re.finditer(r"^\s+(.+?)\s+REG_DWORD\s+0x([0-9a-fA-F]+)\s*$", open(sys.argv[1]).read(), re.M)}
lin = {}
for line in open(sys.argv[2]):
    parts = line.rstrip("\n").split("\t")
    if len(parts) == 3:
        lin[parts[0]] = int(parts[2])
names = ["Cookies", "Domains", "URLs", "Fake Banks", "Suspected Phishings"]
if any(win.get(n, 0) != lin.get(n, 0) for n in names) or not win.get("Cookies"):
    sys.exit("Windows %r, Linux %r" % (win, lin))
print("   " + ", ".join("%s=%d" % (n, win.get(n, 0)) for n in names))
EOF

step "stop, poll for stopped"
probe control "$service" 1 >"$work/stop.txt" 2>&1 || fail "stop"
probe wait "$service" stopped 60 >>"$work/stop.txt" 2>&1 || fail "the service did not stop"
check_states "$work/stop.txt" "running/0/7,stop pending/0/7,stopped/0/7"
for _ in $(seq 300); do
  [ -z "$(http_ok "$win_port" /)" ] && break
  sleep 0.1
done
[ -z "$(http_ok "$win_port" /)" ] || fail "still answering after stop"

step "every status report of the run, in order (the service's debug output)"
# The service writes each report to the debug output; Wine prints those on the standard error
# of the service manager, which is the first command's after the server started.
python3 - "$work" <<'EOF' || fail "the status reports do not follow the service's tables"
import glob, re, sys
reports = []
for path in sorted(glob.glob(sys.argv[1] + "/*.txt")):
    text = open(path, encoding="latin-1").read()
    reports += re.findall(r"QLFirewallService: ([a-z ]+), checkpoint (\d+), wait hint (\d+) ms, "
                          r"controls (\d+), exit code (\d+)/(\d+)", text)
got = ["%s %s/%s" % (r[0], r[1], r[3]) for r in reports]
expected = ["start pending 0/0", "running 0/7",
            "pause pending 0/7", "pause pending 1/7", "pause pending 2/7", "paused 0/7",
            "paused 0/7",  # interrogate
            "continue pending 0/7", "continue pending 1/7", "continue pending 2/7", "running 0/7",
            "stop pending 0/7", "stopped 0/7"]
bad = [r for r in reports if r[2] != "5000" or r[4:] != ("0", "0")]
if got != expected or bad:
    sys.exit("reports: %r\nexpected: %r\nbad: %r" % (got, expected, bad))
print("   " + " > ".join(got))
EOF

step "/UNINSTALL /SILENT"
"$wine" 'C:\QLFirewall\DODUDir.exe' /UNINSTALL /SILENT --port "$win_port" >"$work/uninstall.txt" 2>&1 ||
  fail "uninstall run ended with $?"
grep -q "failed" "$work/uninstall.txt" && fail "uninstall reported a failure"
probe query "$service" >"$work/query-removed.txt" 2>&1 && fail "the service is still installed"
grep -q "does not exist" "$work/query-removed.txt" || fail "unexpected query error"

if [ -n "$installer" ]; then
  step "the installer: /S, the service answers on its port, the uninstaller /S"
  nsis_port=$(free_port)
  program_dir="$WINEPREFIX/drive_c/Program Files/QLFirewallService"
  "$wine" "$installer" /S "/PORT=$nsis_port" >"$work/nsis-install.txt" 2>&1 ||
    fail "the installer ended with $?"
  for f in DODUDir.exe wqltool.exe qlcheck.exe qlreg.exe Uninstall.exe Includes/Cookies.wql \
    BrowserExtension/manifest.json BrowserExtension/background.js BrowserExtension/lib/service.js \
    BrowserExtension/icons/icon128.png; do
    [ -f "$program_dir/$f" ] || fail "the installer did not install $f"
  done
  for _ in $(seq 600); do
    [ "$(http_ok "$nsis_port" /)" = "HTTP/1.0 404" ] && break
    sleep 0.1
  done
  answer=$(curl -s -0 --max-time 60 "http://127.0.0.1:$nsis_port/url=http://www.evil-bank.example/login")
  case "$answer" in *"product=Fake Bank"*) ;; *) fail "the installed service answered '$answer'" ;; esac
  probe query "$service" >"$work/nsis-query.txt" 2>&1 || fail "the installed service is unknown"
  check_states "$work/nsis-query.txt" "running/0/7"
  # The uninstaller copies itself away and returns at once; its copy removes the service and
  # then the folder.
  "$wine" "$program_dir/Uninstall.exe" /S >"$work/nsis-uninstall.txt" 2>&1 ||
    fail "the uninstaller ended with $?"
  for _ in $(seq 600); do
    [ ! -e "$program_dir" ] && ! probe query "$service" >/dev/null 2>&1 && break
    sleep 0.1
  done
  [ ! -e "$program_dir" ] || fail "the uninstaller left $(ls -R "$program_dir")"
  probe query "$service" >"$work/nsis-removed.txt" 2>&1 && fail "the service is still installed"
  [ -z "$(http_ok "$nsis_port" /)" ] || fail "still answering after the uninstaller"
  echo "   installed, answered on port $nsis_port, uninstalled"
fi

"$wineserver" -k >/dev/null 2>&1 || true
echo "== Windows service cycle passed"
