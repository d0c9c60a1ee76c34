#!/usr/bin/env bash
# Sets up, builds (release) and starts the service in the foreground with the bundled sample
# lists on 127.0.0.1:21322 (or where --port and --listen say); prints an example query once it
# answers. Ctrl-C stops it. Extra arguments go to the service (see build/release/bin/DODUDir
# --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target DODUDir qlreg qlcheck wqltool sample_lists
bin=build/release/bin
state=${QL_STATE_DIR:-$PWD/build/release/state}
mkdir -p "$state"

# Where the service will listen, read from its arguments as it reads them: "--name VALUE" and
# "--name=VALUE", the last of each option counting; -h, --help, --version and --debug take no
# value, nor do the switches (/INSTALL, -SILENT, ...).
port=21322
address=127.0.0.1
waits=1
args=("$@")
for ((i = 0; i < ${#args[@]}; i++)); do
  word=${args[i]}
  case $word in
    -h | --help | --version) waits=0 ;;
    --debug) ;;
    --port=*) port=${word#--port=} ;;
    --listen=*) address=${word#--listen=} ;;
    --*=*) ;;
    --*)
      value=${args[i + 1]-}
      i=$((i + 1))
      case $word in
        --port) port=$value ;;
        --listen) address=$value ;;
      esac
      ;;
  esac
done
[ "$address" = 0.0.0.0 ] && address=127.0.0.1  # all interfaces: asked on loopback

query="http://$address:$port/url=http://www.evil-bank.example/login"
if [ "$waits" = 1 ]; then
  (
    for _ in $(seq 100); do
      sleep 0.1
      # The service is this shell's process once started: a service that ended (a bad option, a
      # port in use) is not waited for, nor is another program on that port taken for it.
      kill -0 "$$" 2>/dev/null || break
      if answer=$(curl -s -0 "$query" 2>/dev/null); then
        printf '\nQLFirewallService listens on %s:%s. Example:\n  curl -0 %s\n%s\n\n' \
          "$address" "$port" "$query" "$answer"
        break
      fi
    done
  ) &
fi

exec "$bin/DODUDir" --registry "$state/registry.db" --log-file "$state/QLUpdate.log" "$@"
