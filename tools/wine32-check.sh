#!/bin/sh
# Checks that this machine really runs 32-bit Windows programs the way the x86 tests
# need: builds tools/wine32-check/thread_debug_check.c with the i686 cross compiler and
# runs it under 32-bit Wine (tools/wine32-run, so in the run's cached win32 prefix).
# A thread followed by debug output is what crashes under qemu-user before 10.
#
#   tools/wine32-check.sh        exit 0 when ready; otherwise says why and exits 1
set -u
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d /tmp/palvex-wine32-check.XXXXXX)
trap 'rm -rf "$work"' EXIT
if ! i686-w64-mingw32-gcc -O2 -Wall -Werror -o "$work/thread_debug_check.exe" \
     "$here/wine32-check/thread_debug_check.c" >"$work/cc.log" 2>&1; then
  echo "wine32-check: cannot build the check program:" >&2
  cat "$work/cc.log" >&2
  exit 1
fi
out=$(timeout -k 10 600 "$here/wine32-run" "$work/thread_debug_check.exe" 2>&1)
rc=$?
if [ $rc -ne 0 ] || ! printf '%s\n' "$out" | grep -q '^wine32-check: ok'; then
  echo "wine32-check: 32-bit Windows programs do not run correctly here (exit code $rc)." >&2
  printf '%s\n' "$out" | tail -n 20 | sed 's/^/  /' >&2
  if "$here/qemu-i386-binfmt.sh" --qemu; then
    echo "  32-bit programs go through $(sed -n 's/^interpreter //p' /proc/sys/fs/binfmt_misc/qemu-i386)," \
         "which must be qemu-user 10 or later (bookworm-backports)." >&2
  fi
  exit 1
fi
how=natively
"$here/qemu-i386-binfmt.sh" --qemu && how="through $("${QEMU_I386:-/usr/bin/qemu-i386-static}" --version | head -n 1)"
echo "wine32-check: a 32-bit program with a thread and debug output runs ($how)"
exit 0
