#!/bin/sh
# The build-time settings: configure accepts a plain host name or IP address and an
# absolute http URL as referrer, and unicode or ansi as the installers' text, and refuses
# anything else with a clear message.
#
#   tests/build/settings_test.sh
set -u
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d /tmp/palvex-settings.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
status=0

# expect: accept | refuse; then the cmake variable and its value
while IFS='|' read -r expect name value; do
  [ -n "$expect" ] || continue
  rm -rf "$scratch/b"
  cmake -S "$root" -B "$scratch/b" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake" \
        -DPALVEX_BUILD_TESTS=OFF "-D$name=$value" >"$scratch/log" 2>&1
  rc=$?
  if [ "$expect" = accept ] && [ $rc -eq 0 ]; then
    echo "ok    $name=$value accepted"
  elif [ "$expect" = refuse ] && [ $rc -ne 0 ] && grep -q "$name='$value' is not" "$scratch/log"; then
    echo "ok    $name=$value refused with its message"
  else
    echo "FAIL  $name=$value: expected $expect, configure exit $rc"
    tail -5 "$scratch/log"
    status=1
  fi
done <<'CASES'
accept|PALVEX_REPORT_HOST|stats.example.com
accept|PALVEX_REPORT_HOST|10.0.0.1
refuse|PALVEX_REPORT_HOST|stats.example.com/path
refuse|PALVEX_REPORT_HOST|stats.example.com:8080
refuse|PALVEX_REPORT_HOST|-stats.example.com
refuse|PALVEX_REPORT_HOST|user@stats.example.com
accept|PALVEX_REPORT_REFERRER|http://www.example.com/game/setup?id=1
refuse|PALVEX_REPORT_REFERRER|https://www.example.com/
refuse|PALVEX_REPORT_REFERRER|www.example.com
refuse|PALVEX_REPORT_REFERRER|http://www.example.com/a"b
accept|PALVEX_NSIS_CHARSET|unicode
refuse|PALVEX_NSIS_CHARSET|utf8
CASES
exit $status
