#!/usr/bin/env bash
# Sets up, builds (release) and starts the service in the foreground with the bundled sample
# lists on 127.0.0.1:21322; prints an example query once it answers. Ctrl-C stops it.
# Extra arguments go to the service (see build/release/bin/DODUDir --help).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target DODUDir qlreg qlcheck wqltool sample_lists
bin=build/release/bin
state=${QL_STATE_DIR:-$PWD/build/release/state}
mkdir -p "$state"

query="http://127.0.0.1:21322/url=http://www.evil-bank.example/login"
(
  for _ in $(seq 100); do
    sleep 0.1
    if answer=$(curl -s -0 "$query" 2>/dev/null); then
      printf '\nQLFirewallService listens on 127.0.0.1:21322. Example:\n  curl -0 %s\n%s\n\n' \
        "$query" "$answer"
      break
    fi
  done
) &

exec "$bin/DODUDir" --registry "$state/registry.db" --log-file "$state/QLUpdate.log" "$@"
