#!/bin/sh
# Installs the Debian packages palvex-server, its tests and its benchmarks need.
# Idempotent: installs only the packages that are missing. apt runs under
# /tmp/palvex-apt.lock so that other setup scripts on the machine wait their turn.
#
#   sudo tools/setup-server.sh        (or as root; tools/setup-machine.sh calls it)
#
# What for:
#   cmake, make, g++, pkg-config        native build of the server
#   libboost1.74-dev                    Boost.Beast/Asio (HTTP server, async sockets, TLS glue)
#   libssl-dev, openssl                 TLS on the ingest listener; test certificates
#   libsqlite3-dev                      the embedded store (default)
#   libpq-dev                           the PostgreSQL store (libpq)
#   nlohmann-json3-dev                  JSON answers of the admin API
#   python3                             the server tests (drive real sockets)
#   postgresql                          PostgreSQL tests (their own cluster on a loopback port)
#   nginx-light, wrk, curl              benchmark (nginx baseline, load generator), demos
#   chromium, fonts-dejavu-core         the dashboard's browser test (headless Chromium)
#   nodejs, npm                         building the dashboard (tools/build-dashboard.sh) and
#                                       running its browser test; only when no node/npm is on
#                                       the PATH already (a newer Node.js installed otherwise stays)
set -eu

here=$(cd "$(dirname "$0")" && pwd)
. "$here/setup-lib.sh"
as_root setup-server "$@"

PACKAGES="cmake make g++ pkg-config libboost1.74-dev libssl-dev openssl libsqlite3-dev libpq-dev
nlohmann-json3-dev python3 postgresql nginx-light wrk curl chromium fonts-dejavu-core"
command -v node >/dev/null 2>&1 || PACKAGES="$PACKAGES nodejs"
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES npm"

# shellcheck disable=SC2086
missing=$(missing_packages $PACKAGES)

if [ -z "$missing" ]; then
  echo "setup-server: all packages present"
  exit 0
fi

echo "setup-server: installing$missing"
export DEBIAN_FRONTEND=noninteractive
install="apt-get update -q && apt-get install -y -q --no-install-recommends $missing"
case " $missing " in
  *" nginx-light "*)
    # Debian starts the packaged nginx on port 80 when it is installed; the benchmark runs
    # its own nginx on another port, so the packaged service is stopped and disabled.
    # (The tests never meet it: each installer case has a network of its own.)
    install="$install && { invoke-rc.d nginx stop >/dev/null 2>&1 || true; }"
    install="$install && { update-rc.d nginx disable >/dev/null 2>&1 || true; }"
    if command -v systemctl >/dev/null 2>&1; then
      install="$install && { systemctl disable --now nginx >/dev/null 2>&1 || true; }"
    fi
    flock /tmp/palvex-apt.lock sh -c "$install"
    ;;
  *)
    flock /tmp/palvex-apt.lock sh -c "$install"
    ;;
esac
echo "setup-server: done"
