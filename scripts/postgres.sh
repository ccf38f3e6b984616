#!/usr/bin/env bash
# A throwaway PostgreSQL server for the tests: a fresh cluster in a temporary folder, listening on
# 127.0.0.1 only, on a free port, its unix socket in that folder, with one database.
#
#   eval "$(bash scripts/postgres.sh start)"   # exports TALLYRA_TEST_POSTGRES_URL and _DIR
#   bash scripts/postgres.sh stop              # stops it and removes the folder
#
# scripts/test.sh sources this file and calls postgres_start / postgres_stop itself. As root, the
# server runs as the unprivileged `postgres` user (initdb refuses root); Debian's server is
# installed with apt-get when it is missing. The cluster keeps nothing worth a sync (fsync off),
# and connections over TCP need the random password that is in the URL.

postgres_bindir() {
  local dir
  if command -v initdb >/dev/null 2>&1 && command -v pg_ctl >/dev/null 2>&1; then
    dirname "$(readlink -f "$(command -v initdb)")"
    return 0
  fi
  # Debian keeps initdb in a versioned folder, off the PATH; the newest one
  for dir in $(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V -r); do
    [ -x "$dir/initdb" ] && [ -x "$dir/pg_ctl" ] && { echo "$dir"; return 0; }
  done
  return 1
}

# postgres_start: starts the server, exports TALLYRA_TEST_POSTGRES_URL and TALLYRA_TEST_POSTGRES_DIR.
postgres_start() {
  local bindir
  if ! bindir=$(postgres_bindir); then
    # shellcheck source=lib.sh
    . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
    install_debs postgresql >&2
    bindir=$(postgres_bindir) || { echo "== no PostgreSQL server found after installing it" >&2; return 1; }
  fi
  local as=()
  if [ "$(id -u)" -eq 0 ]; then
    id postgres >/dev/null 2>&1 || { echo "== running as root, and there is no postgres user to run the server as" >&2; return 1; }
    as=(runuser -u postgres --)
  fi
  local dir port password
  dir=$(mktemp -d "${TMPDIR:-/tmp}/tallyra-pg.XXXXXX")
  [ ${#as[@]} -gt 0 ] && chown postgres: "$dir"
  chmod 700 "$dir"
  port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  printf '%s\n' "$password" > "$dir/pwfile"
  [ ${#as[@]} -gt 0 ] && chown postgres: "$dir/pwfile"
  if ! "${as[@]}" "$bindir/initdb" -D "$dir/data" -U postgres --pwfile="$dir/pwfile" \
        --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C --no-sync \
        >"$dir/initdb.log" 2>&1; then
    cat "$dir/initdb.log" >&2
    rm -rf "$dir"
    return 1
  fi
  rm -f "$dir/pwfile"
  if ! "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
        -o "-c listen_addresses=127.0.0.1 -p $port -k $dir -c fsync=off -c synchronous_commit=off -c full_page_writes=off" \
        start >/dev/null; then
    cat "$dir/server.log" >&2
    rm -rf "$dir"
    return 1
  fi
  if ! "${as[@]}" "$bindir/psql" -h "$dir" -p "$port" -U postgres -d postgres -q -v ON_ERROR_STOP=1 \
        -c "CREATE DATABASE tallyra_test" >/dev/null; then
    "${as[@]}" "$bindir/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    rm -rf "$dir"
    return 1
  fi
  echo "$bindir" > "$dir/bindir"
  export TALLYRA_TEST_POSTGRES_DIR="$dir"
  export TALLYRA_TEST_POSTGRES_URL="postgresql://postgres:$password@127.0.0.1:$port/tallyra_test"
  echo "== PostgreSQL $("$bindir/postgres" --version | awk '{print $3}') on 127.0.0.1:$port ($dir)" >&2
}

# postgres_stop [DIR]: stops the server started in DIR (default: $TALLYRA_TEST_POSTGRES_DIR) and
# removes the folder. Does nothing when there is none.
postgres_stop() {
  local dir=${1:-${TALLYRA_TEST_POSTGRES_DIR:-}}
  [ -n "$dir" ] && [ -d "$dir" ] || return 0
  case "$dir" in */tallyra-pg.*) ;; *) echo "== $dir is no folder of ours" >&2; return 1 ;; esac
  local as=()
  [ "$(id -u)" -eq 0 ] && as=(runuser -u postgres --)
  if [ -f "$dir/data/postmaster.pid" ]; then
    "${as[@]}" "$(cat "$dir/bindir")/pg_ctl" -D "$dir/data" -m fast -w stop >/dev/null 2>&1 \
      || "${as[@]}" "$(cat "$dir/bindir")/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  unset TALLYRA_TEST_POSTGRES_DIR TALLYRA_TEST_POSTGRES_URL
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -euo pipefail
  case "${1:-}" in
    start)
      postgres_start
      echo "export TALLYRA_TEST_POSTGRES_DIR=$TALLYRA_TEST_POSTGRES_DIR"
      echo "export TALLYRA_TEST_POSTGRES_URL=$TALLYRA_TEST_POSTGRES_URL" ;;
    stop) postgres_stop "${2:-}" ;;
    *) echo "usage: $0 start|stop [DIR]" >&2; exit 2 ;;
  esac
fi
