#!/bin/sh
# Installs what building the admin dashboard and its browser test need on Debian 12.
# Idempotent: installs only what is missing. apt runs under /tmp/palvex-apt.lock so that
# other setup scripts on the machine wait their turn.
#
#   sudo tools/setup-dashboard.sh        (or as root)
#
# What for:
#   nodejs, npm          building the dashboard (tools/build-dashboard.sh: npm ci + esbuild)
#                        and running its browser test; only installed when no node/npm is
#                        on the PATH already (a newer Node.js installed otherwise is kept)
#   chromium             the real browser the dashboard test drives (headless)
#   fonts-dejavu-core    text in the page and its charts
set -eu

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    exec sudo "$0" "$@"
  fi
  echo "setup-dashboard: run as root" >&2
  exit 1
fi

PACKAGES="chromium fonts-dejavu-core"
command -v node >/dev/null 2>&1 || PACKAGES="$PACKAGES nodejs"
command -v npm >/dev/null 2>&1 || PACKAGES="$PACKAGES npm"

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q '^install ok installed$'
}

missing=""
for p in $PACKAGES; do
  installed "$p" || missing="$missing $p"
done

if [ -z "$missing" ]; then
  echo "setup-dashboard: all packages present"
  exit 0
fi

echo "setup-dashboard: installing$missing"
export DEBIAN_FRONTEND=noninteractive
# shellcheck disable=SC2086
flock /tmp/palvex-apt.lock sh -c "apt-get update -q && apt-get install -y -q --no-install-recommends $missing"
echo "setup-dashboard: done"
