#!/usr/bin/env bash
# Requests per second through Squid with qlsquid (asking the service, the requests read in one
# round in one exchange), with qlsquid --batch 1 (one request per exchange), with qlsquid
# --in-process (the service's engine in the helper, from the same list files and counters) and
# with squidGuard as its url_rewrite_program, in the same run: all filter with lists made from
# the same 1,000,000-line Domains and URL-Blacklist lists (bench/make_lists.py), and wrk sends
# 200,000 distinct URLs (one in ten listed) through the proxy. Squid forwards what passes to a
# local origin (nginx) as its parent. A request qlsquid refuses gets the shipped block page
# (ERR_QLFIREWALL, from an error folder as the manual installs it); one squidGuard refuses is
# redirected to the origin's small 403 page. Everything runs on loopback ports in a scratch folder.
#
# Squid looks up the host of every request it forwards (for its network measurements, even when
# it forwards to a parent), so both Squids find every host of the run in a hosts file of their
# own, with an address cache large enough to hold them all, and ask no resolver. (Asking the
# machine's resolver about 200,000 made-up names, Squid's own work per request grows with its
# queries still unanswered, whatever the filter; a local resolver falls behind once Squid
# forwards some 12,000 requests a second.)
#
# Usage: bench/squid_bench.sh [BIN_DIR] ; LINES (default 1000000), URLS (default 200000),
# DURATION in seconds per run (default 15), ROUNDS of both (default 3), CONNECTIONS (default 64).
#
# 64 connections, so that each Squid has more requests than its filter's round trip can hide:
# the rate is then what the proxy can carry. (With 32, Squid with squidGuard is at a full core
# already, and Squid with qlsquid spends a fifth of its time waiting for answers, so that the
# two rates come out alike.)
set -euo pipefail
bin=$(cd "${1:-build/release/bin}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
LINES=${LINES:-1000000}
URLS=${URLS:-200000}
DURATION=${DURATION:-15}
ROUNDS=${ROUNDS:-3}
CONNECTIONS=${CONNECTIONS:-64}
tmp=$(mktemp -d)
chmod 755 "$tmp"  # Squid started as root works as its own user
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1200); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "nothing listens on port $1" >&2
  return 1
}

echo "-- lists: $LINES lines each, $URLS URLs"
python3 "$here/make_lists.py" "$tmp/lists" --lines "$LINES" --urls "$URLS" >/dev/null
# Every URL over http: squidGuard and the service judge the same text either way.
sed 's|^https://|http://|' "$tmp/lists/urls.txt" >"$tmp/urls.txt"
mkdir -p "$tmp/base/Includes"
"$bin/wqltool" encrypt "$tmp/lists/Domains.txt" "$tmp/base/Includes/Domains.wql"
"$bin/wqltool" encrypt "$tmp/lists/URL-Blacklist.txt" "$tmp/base/Includes/URL-Blacklist.wql"

echo "-- squidGuard database"
origin_port=$(free_port)
start=$(date +%s.%N)
"$here/squidguard_db.sh" "$tmp/lists" "$tmp/sg" "http://127.0.0.1:$origin_port/blocked"
echo "   compiled in $(echo "$(date +%s.%N) - $start" | bc) s"
chmod -R a+rwX "$tmp/sg"

echo "-- origin (nginx) and the service"
mkdir -p "$tmp/nginx"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $tmp/nginx; proxy_temp_path $tmp/nginx; fastcgi_temp_path $tmp/nginx;
  uwsgi_temp_path $tmp/nginx; scgi_temp_path $tmp/nginx;
  server {
    listen 127.0.0.1:$origin_port;
    location / { return 200 "origin\n"; }
    # squidGuard rewrites a listed address to this page, which refuses as Squid's deny does.
    location /blocked { return 403 "blocked\n"; }
  }
}
CONF
nginx -c "$tmp/nginx/nginx.conf" &
pids+=($!)
service_port=$(free_port)
"$bin/DODUDir" --port "$service_port" --base-dir "$tmp/base" --registry "$tmp/registry.db" \
  --log-file "$tmp/QLUpdate.log" >"$tmp/service.out" 2>&1 &
service_pid=$!
pids+=($service_pid)
wait_port "$origin_port"
wait_port "$service_port"
probe="url=http://$(sed -n 1p "$tmp/lists/Domains.txt" | cut -d= -f1)/"
for _ in $(seq 1200); do  # the lists load on a thread of their own
  curl -s -0 "http://127.0.0.1:$service_port/$probe" | grep -q product= && break
  sleep 0.1
done
# qlsquid --in-process runs as Squid's user and counts in the service's registry store.
chmod a+rw "$tmp"/registry.db*

listed_host="www.$(sed -n 1p "$tmp/lists/Domains.txt" | cut -d= -f1)"
listed_url="http://$listed_host/x"
# Every host the run asks for, as Squid's own hosts file.
{
  echo "127.0.0.1 localhost clean.example $listed_host"
  sed -e 's|^[a-z]*://||' -e 's|[/:?#].*||' "$tmp/urls.txt" | sort -u | sed 's|^|127.0.0.1 |'
} >"$tmp/hosts"
# Squid's own error pages with the sample block page beside them, as the manual installs it.
cp -r /usr/share/squid/errors/templates "$tmp/errors"
cp "$src/clients/squid/ERR_QLFIREWALL" "$tmp/errors/"
chmod -R a+rX "$tmp/errors"
cat >"$tmp/urls.lua" <<'LUA'
local urls = {}
for line in io.lines(os.getenv("URL_FILE")) do urls[#urls + 1] = line end
local counter = 0
function setup(thread)
  thread:set("offset", counter * 100003)
  counter = counter + 1
end
local i = 0
function request()
  i = i + 1
  return wrk.format("GET", urls[(offset + i) % #urls + 1])
end
LUA

# CPU time (clock ticks, user and system) that the given processes have used so far.
ticks() {
  local total=0 pid t
  for pid in "$@"; do
    t=$(awk '{sub(/^.*\) /, ""); print $12 + $13}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
# Squid's helper processes and their children (qlsquid runs under the shell that starts it).
helper_pids() {
  local p
  for p in $(pgrep -P "$1"); do
    echo "$p"
    pgrep -P "$p" || true
  done | tr '\n' ' '
}

# run NAME FILTER-LINES...: one Squid with the given filter lines, wrk through it. Prints the
# requests per second; the CPU time per 1000 requests of the filter's processes (its helpers,
# and the service for qlsquid) and of Squid itself goes to $tmp/cpu-NAME (appended).
run() {
  local name=$1
  shift
  local dir=$tmp/squid-$name port
  mkdir -p "$dir"
  chmod 777 "$dir"
  port=$(free_port)
  {
    echo "http_port 127.0.0.1:$port"
    echo "pid_filename $dir/squid.pid"
    echo "cache_log $dir/cache.log"
    echo "access_log none"
    echo "cache_store_log none"
    echo "cache deny all"
    echo "cache_mem 8 MB"
    echo "coredump_dir $dir"
    echo "netdb_filename none"
    echo "pinger_enable off"
    echo "shutdown_lifetime 0 seconds"
    echo "cache_peer 127.0.0.1 parent $origin_port 0 no-query originserver name=origin"
    echo "never_direct allow all"
    echo "hosts_file $tmp/hosts"
    echo "ipcache_size $((URLS * 2))"
    echo "dns_nameservers 127.0.0.1"
    echo "error_directory $tmp/errors"
    printf '%s\n' "$@"
    echo "http_access allow localhost"
    echo "http_access deny all"
  } >"$dir/squid.conf"
  squid -N -f "$dir/squid.conf" >"$dir/out.txt" 2>&1 &
  local squid_pid=$!
  pids+=($squid_pid)
  wait_port "$port"
  # A listed and a clean address: both filters refuse the first (403); no filter passes it.
  echo "   $name: listed $(curl -s -o /dev/null -w '%{http_code}' -x "127.0.0.1:$port" "$listed_url")," \
    "clean $(curl -s -o /dev/null -w '%{http_code}' -x "127.0.0.1:$port" http://clean.example/)" >&2
  # Start the helpers and let them settle before the measured run.
  URL_FILE=$tmp/urls.txt wrk -t 2 -c "$CONNECTIONS" -d 3 -s "$tmp/urls.lua" "http://127.0.0.1:$port" >/dev/null
  local helpers filter0 squid0 filter1 squid1 requests
  helpers=$(helper_pids "$squid_pid")
  case $name in qlsquid | single) helpers="$helpers $service_pid" ;; esac
  # shellcheck disable=SC2086
  filter0=$(ticks $helpers)
  squid0=$(ticks "$squid_pid")
  URL_FILE=$tmp/urls.txt wrk -t 2 -c "$CONNECTIONS" -d "$DURATION" -s "$tmp/urls.lua" \
    "http://127.0.0.1:$port" >"$tmp/wrk-$name.txt"
  helpers=$(helper_pids "$squid_pid")
  case $name in qlsquid | single) helpers="$helpers $service_pid" ;; esac
  # shellcheck disable=SC2086
  filter1=$(ticks $helpers)
  # The filter's resident memory (the helpers', and the service's for qlsquid), in MiB.
  local rss=0 p
  for p in $helpers; do
    rss=$((rss + $(awk '/^VmRSS:/ {print $2}' "/proc/$p/status" 2>/dev/null || echo 0)))
  done
  echo "$((rss / 1024))" >>"$tmp/rss-$name"
  squid1=$(ticks "$squid_pid")
  requests=$(awk '/requests in/ {print $1}' "$tmp/wrk-$name.txt")
  echo "$(echo "scale=3; ($filter1 - $filter0) * 1000000 / $hz / $requests" | bc)" \
    "$(echo "scale=3; ($squid1 - $squid0) * 1000000 / $hz / $requests" | bc)" >>"$tmp/cpu-$name"
  kill "$squid_pid"
  wait "$squid_pid" 2>/dev/null || true
  awk '/Requests\/sec/ {print $2}' "$tmp/wrk-$name.txt"
}

# One round of Squid with the sample configuration, its qlsquid options replaced: NAME OPTIONS.
# The rate goes into $last.
variant() {
  local name=$1 options=$2
  echo "-- round $round: Squid with qlsquid ($name: $options)"
  mapfile -t sample < <(grep -v -e '^#' "$src/clients/squid/qlfirewall.conf" |
    sed -e "s|q=/usr/bin/qlsquid;|q=$bin/qlsquid;|" \
      -e "s|--port 21322 --concurrency 64;|$options|")
  last=$(run "$name" "${sample[@]}")
  grep -E "requests in|Non-2xx|Requests/sec" "$tmp/wrk-$name.txt"
}

# Rounds alternate between the two, so that both see the same machine; the ratio is of the
# medians.
ql_all=() single_all=() here_all=() sg_all=()
for round in $(seq "$ROUNDS"); do
  # The sample configuration as shipped (its helper started through the shell, its block page
  # from the error folder), its helper's options changed as the second argument says.
  variant qlsquid "--port $service_port --concurrency 64;"
  ql_all+=("$last")
  variant single "--port $service_port --concurrency 64 --batch 1;"
  single_all+=("$last")
  variant here "--concurrency 64 --in-process --base-dir $tmp/base --registry $tmp/registry.db;"
  here_all+=("$last")
  echo "-- round $round: Squid with squidGuard"
  sg_all+=("$(run squidguard \
    "url_rewrite_program /usr/bin/squidGuard -c $tmp/sg/squidGuard.conf" \
    "url_rewrite_children 16 startup=16 idle=4 concurrency=0")")
  grep -E "requests in|Non-2xx|Requests/sec" "$tmp/wrk-squidguard.txt"
done
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2}'; }
# The ceiling: the same Squid with no filter at all.
echo "-- Squid without a filter"
none=$(run none)
grep -E "requests in|Requests/sec" "$tmp/wrk-none.txt"
ql=$(median "${ql_all[@]}")
single=$(median "${single_all[@]}")
here=$(median "${here_all[@]}")
sg=$(median "${sg_all[@]}")
echo
echo "requests/s (median of $ROUNDS): qlsquid $ql (${ql_all[*]}), qlsquid --batch 1 $single" \
  "(${single_all[*]}), qlsquid --in-process $here" \
  "(${here_all[*]}), squidGuard $sg (${sg_all[*]})"
echo "Squid without a filter: $none"
echo "ratio qlsquid / squidGuard: $(echo "scale=2; $ql / $sg" | bc);" \
  "qlsquid --batch 1 / squidGuard: $(echo "scale=2; $single / $sg" | bc);" \
  "qlsquid --in-process / squidGuard: $(echo "scale=2; $here / $sg" | bc)"
# CPU time per request depends less on what else the machine runs than the rate does.
ql_cpu=$(median $(cut -d' ' -f1 "$tmp/cpu-qlsquid"))
single_cpu=$(median $(cut -d' ' -f1 "$tmp/cpu-single"))
sg_cpu=$(median $(cut -d' ' -f1 "$tmp/cpu-squidguard"))
here_cpu=$(median $(cut -d' ' -f1 "$tmp/cpu-here"))
echo "filter CPU per request (median, microseconds): qlsquid with the service $ql_cpu," \
  "qlsquid --batch 1 with the service $single_cpu," \
  "qlsquid --in-process $here_cpu, squidGuard $sg_cpu; ratio squidGuard / qlsquid" \
  "$(echo "scale=2; $sg_cpu / $ql_cpu" | bc), squidGuard / qlsquid --batch 1" \
  "$(echo "scale=2; $sg_cpu / $single_cpu" | bc), squidGuard / qlsquid --in-process" \
  "$(echo "scale=2; $sg_cpu / $here_cpu" | bc)"
echo "filter resident memory (median, MiB): qlsquid with the service $(median $(cat "$tmp/rss-qlsquid"))," \
  "qlsquid --batch 1 $(median $(cat "$tmp/rss-single")),"  \
  "qlsquid --in-process $(median $(cat "$tmp/rss-here")), squidGuard $(median $(cat "$tmp/rss-squidguard"))"
echo "Squid's own CPU per request (microseconds): with qlsquid $(median $(cut -d' ' -f2 "$tmp/cpu-qlsquid"))," \
  "with qlsquid --batch 1 $(median $(cut -d' ' -f2 "$tmp/cpu-single"))," \
  "with squidGuard $(median $(cut -d' ' -f2 "$tmp/cpu-squidguard")), without a filter $(cut -d' ' -f2 "$tmp/cpu-none")"
