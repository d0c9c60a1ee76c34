#!/usr/bin/env bash
# The qlreg command line on a scratch store.
#   qlreg_test.sh QLREG
set -uo pipefail
qlreg=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
reg=("$qlreg" --registry "$dir/registry.db")
failures=0

check() {  # check NAME EXPECTED_STATUS EXPECTED_STDOUT -- COMMAND...
  local name=$1 want_status=$2 want_out=$3
  shift 4
  local out status
  out=$("$@" 2>"$dir/stderr")
  status=$?
  if [ "$status" -ne "$want_status" ] || [ "$out" != "$want_out" ]; then
    echo "FAIL $name: status $status (want $want_status), output:" >&2
    printf '%s\n' "$out" >&2
    echo "want:" >&2
    printf '%s\n' "$want_out" >&2
    cat "$dir/stderr" >&2
    failures=$((failures + 1))
  elif [ "$status" -ne 0 ] && [ ! -s "$dir/stderr" ]; then
    echo "FAIL $name: failed without a message" >&2
    failures=$((failures + 1))
  fi
}

K='HKLM\SOFTWARE\QLTest\Product'
check "set sz" 0 "" -- "${reg[@]}" set "$K" Name REG_SZ "hello world"
check "set expand" 0 "" -- "${reg[@]}" set "$K" Path REG_EXPAND_SZ '%SystemRoot%\x'
check "set multi" 0 "" -- "${reg[@]}" set "$K" List REG_MULTI_SZ 'a|b||c'
check "set dword dec" 0 "" -- "${reg[@]}" set "$K" Count REG_DWORD 4294967295
check "set dword hex" 0 "" -- "${reg[@]}" set "$K" Hex reg_dword 0x1F
check "set binary" 0 "" -- "${reg[@]}" set "$K" Blob REG_BINARY 00ff10
check "set default" 0 "" -- "${reg[@]}" set "$K" "" REG_SZ "tab	in"

check "query one" 0 "Count	REG_DWORD	4294967295" -- "${reg[@]}" query "$K" count
check "query all" 0 "	REG_SZ	tab\\x09in
Blob	REG_BINARY	00ff10
Count	REG_DWORD	4294967295
Hex	REG_DWORD	31
List	REG_MULTI_SZ	a|b||c
Name	REG_SZ	hello world
Path	REG_EXPAND_SZ	%SystemRoot%\\x" -- "${reg[@]}" query "hkey_local_machine\\software\\qltest\\product"
check "separator" 0 "List	REG_MULTI_SZ	a;b;;c" -- "${reg[@]}" --separator ';' query "$K" List
check "list" 0 "Product" -- "${reg[@]}" list 'HKLM\SOFTWARE\QLTest'

check "missing value" 1 "" -- "${reg[@]}" query "$K" Nope
check "missing key" 1 "" -- "${reg[@]}" query 'HKCU\Nope'
check "bad hive" 2 "" -- "${reg[@]}" query 'HKXX\SOFTWARE'
check "bad type" 2 "" -- "${reg[@]}" set "$K" X REG_FOO 1
check "dword too big" 2 "" -- "${reg[@]}" set "$K" X REG_DWORD 4294967296
check "dword negative" 2 "" -- "${reg[@]}" set "$K" X REG_DWORD -1
check "odd binary" 2 "" -- "${reg[@]}" set "$K" X REG_BINARY abc
check "no command" 2 "" -- "${reg[@]}"
check "unknown command" 2 "" -- "${reg[@]}" frob "$K"
check "too many args" 2 "" -- "${reg[@]}" query "$K" a b

check "delete value" 0 "" -- "${reg[@]}" delete "$K" Hex
check "delete value again" 1 "" -- "${reg[@]}" delete "$K" Hex
check "delete parent with subkey" 1 "" -- "${reg[@]}" delete 'HKLM\SOFTWARE\QLTest'
check "delete key" 0 "" -- "${reg[@]}" delete "$K"
check "key gone" 1 "" -- "${reg[@]}" query "$K"
check "delete hive" 2 "" -- "${reg[@]}" delete 'HKLM'

touch "$dir/file"
check "store cannot be opened" 1 "" -- "$qlreg" --registry "$dir/file/registry.db" query "$K"
"$qlreg" --help | grep -q 'NAME<TAB>TYPE<TAB>DATA' || { echo "FAIL help" >&2; failures=$((failures + 1)); }

# The default store: $XDG_STATE_HOME, else ~/.local/state; a system service (root) uses
# /var/lib/qlfirewall, which this test leaves alone.
if [ "$(id -u)" -ne 0 ]; then
  XDG_STATE_HOME=$dir/state "$qlreg" set 'HKCU\T' V REG_DWORD 1
  [ -f "$dir/state/qlfirewall/registry.db" ] || { echo "FAIL XDG_STATE_HOME store" >&2; failures=$((failures + 1)); }
  HOME=$dir/home XDG_STATE_HOME=relative "$qlreg" set 'HKCU\T' V REG_DWORD 1
  [ -f "$dir/home/.local/state/qlfirewall/registry.db" ] || { echo "FAIL HOME store" >&2; failures=$((failures + 1)); }
fi

[ "$failures" -eq 0 ] && echo "ok" || { echo "$failures failures" >&2; exit 1; }
