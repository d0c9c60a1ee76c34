#!/usr/bin/env bash
# Makes squidGuard's configuration and compiled database from the plain lists of
# bench/make_lists.py: the Domains list's domains as a domain list, the URL-Blacklist list's
# addresses as a URL list, every listed address redirected to REDIRECT.
#
# Usage: bench/squidguard_db.sh LISTS_DIR SG_DIR REDIRECT ; writes SG_DIR/squidGuard.conf and
# the database below SG_DIR/db.
set -euo pipefail
lists=$1
sg=$2
redirect=$3
mkdir -p "$sg/db/listed" "$sg/log"
cut -d= -f1 "$lists/Domains.txt" | tr -d '\r' >"$sg/db/listed/domains"
cut -d= -f2- "$lists/URL-Blacklist.txt" | tr -d '\r' | sed 's|^http://||' >"$sg/db/listed/urls"
cat >"$sg/squidGuard.conf" <<CONF
dbhome $sg/db
logdir $sg/log

dest listed {
        domainlist listed/domains
        urllist listed/urls
}

acl {
        default {
                pass !listed all
                redirect $redirect
        }
}
CONF
squidGuard -C all -c "$sg/squidGuard.conf" >/dev/null 2>&1 </dev/null
