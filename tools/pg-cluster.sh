#!/bin/bash
# A throwaway PostgreSQL cluster for tests and benchmarks, made with Debian's own
# binaries (package postgresql) in a folder of its own, listening on loopback only.
#
#   tools/pg-cluster.sh start DIR PORT   makes DIR, a cluster in it listening on
#                                         127.0.0.1:PORT with a database "palvex", and
#                                         prints its postgresql:// URI on stdout
#   tools/pg-cluster.sh stop DIR         stops that cluster and removes DIR
#   tools/pg-cluster.sh halt DIR         stops its server at once (immediate shutdown,
#                                         as a crash would), keeping DIR: "database down"
#   tools/pg-cluster.sh resume DIR       starts a halted cluster again (same port)
#   tools/pg-cluster.sh restart DIR      stops its server with a fast shutdown (clients
#                                         told, as an operator's restart does) and starts
#                                         it again at once
#   tools/pg-cluster.sh freeze DIR       stops its processes where they stand (SIGSTOP to
#                                         the postmaster and its children): connections
#                                         stay open and take bytes, nothing answers
#   tools/pg-cluster.sh thaw DIR         lets a frozen cluster go on (SIGCONT)
#
# The cluster's only role, "palvex" (its superuser), has a random password made at
# start. The password never appears in the URI (which ends up in process lists and
# logs): the URI names a libpq password file instead (passfile=DIR/pgpass, readable
# by the caller only). Connections: TCP on 127.0.0.1 with SCRAM; the Unix socket sits
# in DIR/run.
#
# initdb refuses to run as root: as root the cluster runs as the system user
# "postgres" (made by the postgresql package) through runuser; otherwise as the
# caller. PALVEX_PG_BIN overrides the folder of initdb/pg_ctl (default: the newest
# /usr/lib/postgresql/*/bin).
set -eu

usage() { sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 2 ] || usage
cmd=$1
dir=$2

bin=${PALVEX_PG_BIN:-}
if [ -z "$bin" ]; then
  bin=$(ls -d /usr/lib/postgresql/*/bin 2>/dev/null | sort -V | tail -n 1)
fi
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "pg-cluster: no PostgreSQL server binaries (install Debian's postgresql; tools/setup-server.sh does)" >&2
  exit 1
fi

if [ "$(id -u)" -eq 0 ]; then
  owner=postgres
  as_owner() { runuser -u postgres -- "$@"; }
else
  owner=$(id -un)
  as_owner() { "$@"; }
fi

marker=.palvex-pg-cluster

case $cmd in
start)
  [ $# -eq 3 ] || usage
  port=$3
  case $port in ''|*[!0-9]*) echo "pg-cluster: PORT must be a number" >&2; exit 2 ;; esac
  if [ -e "$dir" ] && [ -n "$(ls -A "$dir" 2>/dev/null)" ]; then
    echo "pg-cluster: $dir exists and is not empty" >&2
    exit 1
  fi
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  touch "$dir/$marker"
  chmod 711 "$dir"
  mkdir "$dir/data" "$dir/run"
  chown "$owner" "$dir/data" "$dir/run"
  chmod 700 "$dir/data"
  password=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
  # initdb reads the password from a file the owner can read; it is removed right after.
  pwfile=$dir/run/initdb-pw
  (umask 077; printf '%s\n' "$password" >"$pwfile")
  chown "$owner" "$pwfile"
  if ! as_owner "$bin/initdb" -D "$dir/data" -U palvex --pwfile="$pwfile" --auth=scram-sha-256 \
       -E UTF8 --locale=C.UTF-8 >"$dir/initdb.log" 2>&1; then
    rm -f "$pwfile"
    echo "pg-cluster: initdb failed:" >&2
    cat "$dir/initdb.log" >&2
    exit 1
  fi
  rm -f "$pwfile"
  (umask 077; printf '127.0.0.1:%s:*:palvex:%s\n' "$port" "$password" >"$dir/pgpass")
  touch "$dir/server.log"
  chown "$owner" "$dir/server.log"
  echo "-c listen_addresses=127.0.0.1 -p $port -k $dir/run -c max_connections=200" >"$dir/options"
  if ! as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$(cat "$dir/options")" \
       start >"$dir/pg_ctl.log" 2>&1; then
    echo "pg-cluster: the server did not start:" >&2
    cat "$dir/pg_ctl.log" "$dir/server.log" >&2
    exit 1
  fi
  uri="postgresql://palvex@127.0.0.1:$port/palvex?passfile=$dir/pgpass"
  if ! psql "postgresql://palvex@127.0.0.1:$port/postgres?passfile=$dir/pgpass" -v ON_ERROR_STOP=1 -qAt \
       -c 'CREATE DATABASE palvex' >"$dir/createdb.log" 2>&1; then
    echo "pg-cluster: could not create the database:" >&2
    cat "$dir/createdb.log" >&2
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
    exit 1
  fi
  echo "$uri"
  ;;
stop)
  [ $# -eq 2 ] || usage
  [ -d "$dir" ] || exit 0
  if [ ! -e "$dir/$marker" ]; then
    echo "pg-cluster: $dir was not made by pg-cluster.sh; left alone" >&2
    exit 1
  fi
  if [ -f "$dir/data/postmaster.pid" ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate stop >/dev/null 2>&1 || true
  fi
  rm -rf "$dir"
  ;;
halt|resume|restart)
  [ $# -eq 2 ] || usage
  [ -e "$dir/$marker" ] || { echo "pg-cluster: $dir is not a cluster of pg-cluster.sh" >&2; exit 1; }
  if [ "$cmd" = restart ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -m fast -w -t 60 -o "$(cat "$dir/options")" \
      restart >>"$dir/pg_ctl.log" 2>&1 ||
      { echo "pg-cluster: could not restart the server:" >&2; tail -20 "$dir/server.log" >&2; exit 1; }
  elif [ "$cmd" = halt ]; then
    as_owner "$bin/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >>"$dir/pg_ctl.log" 2>&1 ||
      { echo "pg-cluster: could not halt the server" >&2; exit 1; }
  else
    as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 -o "$(cat "$dir/options")" \
      start >>"$dir/pg_ctl.log" 2>&1 ||
      { echo "pg-cluster: could not start the server again:" >&2; tail -20 "$dir/server.log" >&2; exit 1; }
  fi
  ;;
freeze|thaw)
  [ $# -eq 2 ] || usage
  [ -e "$dir/$marker" ] || { echo "pg-cluster: $dir is not a cluster of pg-cluster.sh" >&2; exit 1; }
  postmaster=$(head -n 1 "$dir/data/postmaster.pid" 2>/dev/null) ||
    { echo "pg-cluster: $dir has no running server" >&2; exit 1; }
  # The postmaster first when freezing, so that it starts no process after the list of
  # its children is taken; last when thawing, so that it finds them all running.
  children() { ps -o pid= --ppid "$postmaster" | tr -d ' '; }
  if [ "$cmd" = freeze ]; then
    kill -STOP "$postmaster"
    for pid in $(children); do kill -STOP "$pid" 2>/dev/null || true; done
  else
    for pid in $(children); do kill -CONT "$pid" 2>/dev/null || true; done
    kill -CONT "$postmaster"
  fi
  ;;
*) usage ;;
esac
