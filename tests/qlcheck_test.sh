#!/usr/bin/env bash
# The qlcheck command line: verdicts for arguments and for standard input (CR LF lines, an empty
# line, a line without its final line feed), help, and the errors.
#   qlcheck_test.sh QLCHECK
set -uo pipefail
qlcheck=$1
failures=0
tab=$'\t'

expect() {  # expect NAME EXPECTED_STATUS EXPECTED_STDOUT ACTUAL_STATUS ACTUAL_STDOUT
  if [ "$4" -ne "$2" ] || [ "$5" != "$3" ]; then
    echo "FAIL $1: status $4 (want $2)" >&2
    printf 'got:\n%s\nwant:\n%s\n' "$5" "$3" >&2
    failures=$((failures + 1))
  fi
}

out=$("$qlcheck" spoof http://paypal.com.example.org/ http://example.org/ ftp://x)
expect args 0 "5${tab}Possible URL Spoofing (Subdomain)
0${tab}Undetected
0${tab}Undetected" $? "$out"

out=$(printf 'HTTP://XN--PYPAL-4VE.COM/\r\n\nhttp://paypal.com.x@10.0.0.1/cgi-bin/webscr\r\nhttp://example.org/cgi-bin/webscr' |
  "$qlcheck" spoof)
expect stdin 0 "4${tab}Possible URL Spoofing (Unicode)
0${tab}Undetected
2${tab}Possible URL Spoofing (Login)
7${tab}Possible URL Spoofing (Script Name)" $? "$out"

# Many lines in one run, answered line by line.
out=$(for i in $(seq 1 20000); do echo "http://paypal.com.host$i.example/"; done | "$qlcheck" spoof | sort | uniq -c | sed 's/^ *//')
expect bulk 0 "20000 5${tab}Possible URL Spoofing (Subdomain)" $? "$out"

# explain, as the program runs it, over the sample lists beside it: one JSON object per query.
"$qlcheck" explain --json url=http://www.evil-bank.example/login url=http://paypal.com.x.example/ |
  python3 -c '
import json, sys
hit, spoof = (json.loads(line) for line in sys.stdin)
assert hit["status"] == 200 and hit["body"] == "product=Fake Bank\r\ndomain=1", hit
assert hit["match"]["file"] == "Includes/Domains.wql" and hit["match"]["line"] == 4, hit
assert [s["fired"] for s in spoof["steps"]][-1] and spoof["match"] is None, spoof
'
expect explain 0 "" $? ""

"$qlcheck" --help | grep -q '^  spoof'
expect help 0 "" $? ""

"$qlcheck" frobnicate >/dev/null 2>&1
status=$?
[ "$status" -ne 0 ] || { echo "FAIL unknown command: status 0" >&2; failures=$((failures + 1)); }
msg=$("$qlcheck" frobnicate 2>&1 >/dev/null)
case "$msg" in *frobnicate*) ;; *) echo "FAIL unknown command: no message" >&2; failures=$((failures + 1)) ;; esac

"$qlcheck" >/dev/null 2>&1
status=$?
[ "$status" -ne 0 ] || { echo "FAIL no command: status 0" >&2; failures=$((failures + 1)); }

exit $((failures > 0))
