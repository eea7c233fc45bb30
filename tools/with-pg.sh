#!/bin/bash
# Runs a command with a throwaway PostgreSQL cluster (tools/pg-cluster.sh) on a free
# loopback port, PALVEX_TEST_STORE set to its URI, and removes the cluster afterwards
# whatever the command's outcome. Exit status: the command's.
#
#   tools/with-pg.sh COMMAND [ARGS...]
#
# Server tests read PALVEX_TEST_STORE (tests/server/heavy_harness.py): each makes its own
# database on the cluster, so one cluster serves a whole ctest run. PALVEX_TEST_PG_DIR
# names the cluster folder (for tools/pg-cluster.sh halt/resume).
set -u
here=$(cd "$(dirname "$0")" && pwd)
[ $# -ge 1 ] || { sed -n '2,8p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

dir=$(mktemp -d /tmp/palvex-pg.XXXXXX)
rmdir "$dir"
cleanup() { "$here/pg-cluster.sh" stop "$dir" >/dev/null 2>&1 || true; }
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
uri=$("$here/pg-cluster.sh" start "$dir" "$port") || exit 1
echo "with-pg: PostgreSQL cluster $uri"
export PALVEX_TEST_PG_DIR=$dir
PALVEX_TEST_STORE=$uri "$@"
