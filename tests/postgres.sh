#!/usr/bin/env bash
# A throwaway PostgreSQL server for brovik-server's tests and benchmark, in a
# folder of the caller's, reached through a unix socket in that folder only
# (no TCP port: runs side by side never meet). Debian's binaries
# (/usr/lib/postgresql/<version>/bin, the newest one).
#
# PostgreSQL refuses to run as root: as root the server runs as the user
# brovik-test (scripts/deps.sh makes it) or else nobody, owning DIR; the
# parent folder of DIR is opened for it to pass through (o+x). As any other
# user it runs as that user.
#
#   tests/postgres.sh check                 exit 0 when the binaries are there, else 77 with the reason
#   tests/postgres.sh start DIR [durable]   makes (unless made before) and starts the server; prints
#                                           the URL of its database "postgres" (fsync off unless durable)
#   tests/postgres.sh createdb DIR NAME     makes the database NAME; prints its URL
#   tests/postgres.sh stop DIR              stops it at once (immediate mode)
set -euo pipefail

bindir=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1 || true)
if [ -z "$bindir" ] || [ ! -x "$bindir/initdb" ] || [ ! -x "$bindir/pg_ctl" ]; then
  echo "no PostgreSQL server binaries under /usr/lib/postgresql/*/bin (apt-get install postgresql)" >&2
  exit 77
fi

# Runs a command as the server's user.
as_owner() {
  if [ "$(id -u)" = 0 ]; then
    runuser -u "$owner" -- env LC_ALL=C "$@"
  else
    env LC_ALL=C "$@"
  fi
}

owner=$(id -un)
if [ "$(id -u)" = 0 ]; then
  owner=nobody
  getent passwd brovik-test >/dev/null && owner=brovik-test
fi

url() { echo "postgresql:///$2?host=$1&user=brovik"; }

cmd=${1:-}
case "$cmd" in
  check) exit 0 ;;
  start)
    dir=$(realpath -m "$2")
    mkdir -p "$dir"
    if [ "$(id -u)" = 0 ]; then
      chmod o+x "$(dirname "$dir")"
      chown "$owner" "$dir"
    fi
    chmod 0700 "$dir"
    fsync=off
    [ "${3:-}" = durable ] && fsync=on
    # Started again after a stop: the data stays.
    if [ ! -d "$dir/data" ]; then
      as_owner "$bindir/initdb" -D "$dir/data" -U brovik -A trust -E UTF8 --locale=C --no-sync >"$dir/initdb.log" 2>&1 ||
        { cat "$dir/initdb.log" >&2; exit 1; }
    fi
    as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 \
      -o "-k $dir -h '' -c fsync=$fsync -c max_connections=200" start >/dev/null ||
      { cat "$dir/server.log" >&2; exit 1; }
    url "$dir" postgres
    ;;
  createdb)
    dir=$(realpath -m "$2")
    as_owner "$bindir/createdb" -h "$dir" -U brovik "$3"
    url "$dir" "$3"
    ;;
  stop)
    dir=$(realpath -m "$2")
    [ -f "$dir/data/postmaster.pid" ] && as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w stop >/dev/null
    exit 0
    ;;
  *)
    sed -n '2,16p' "$0" >&2
    exit 2
    ;;
esac
