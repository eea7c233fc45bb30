#!/bin/sh
# Builds the admin dashboard into server/admin/web/dist/, which the palvex-server build
# embeds into the program. Needs node and npm (Debian's nodejs/npm or newer) and the npm
# registry for `npm ci` (exact versions from package-lock.json); nothing else is fetched.
#
#   tools/build-dashboard.sh
set -eu

here=$(cd "$(dirname "$0")" && pwd)
web="$here/../server/admin/web"

for tool in node npm; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "build-dashboard: '$tool' not found (tools/setup-server.sh installs it)" >&2
    exit 1
  fi
done

cd "$web"
npm ci --no-audit --no-fund --loglevel=error
npm run --silent build
test -f dist/index.html
echo "build-dashboard: built $(cd dist && pwd)"
