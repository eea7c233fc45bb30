#!/bin/bash
# Compiles the example installer (examples/Palvex.nsi) for the three targets, runs each
# silently under Wine against the local collector on 127.0.0.1:80 and prints the
# reports as the collector decoded them.
#
#   tools/e2e/demo.sh [DIST/Plugins]
#
# Without an argument the plug-ins come from the cross builds in the repository:
# build-x64/Palvex.dll, build-x86/Palvex.dll and build-x86-ansi/Palvex.dll. The x86
# installers (x86-unicode, and x86-ansi: an ANSI installer, `Unicode false`) run under
# 32-bit Wine (through qemu-user where the kernel cannot run 32-bit programs).
set -u
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

if [ $# -ge 1 ]; then
  x64=(--plugins "$1")
  x86=(--plugins "$1")
  ansi=(--plugins "$1")
else
  x64=(--dll "$root/build-x64/Palvex.dll")
  x86=(--dll "$root/build-x86/Palvex.dll")
  ansi=(--dll "$root/build-x86-ansi/Palvex.dll")
fi

status=0
"$here/run.sh" "${x64[@]}" amd64-unicode example || status=1
for target in x86-unicode x86-ansi; do
  echo
  if [ "$target" = x86-unicode ]; then args=("${x86[@]}"); else args=("${ansi[@]}"); fi
  "$here/run.sh" "${args[@]}" "$target" example
  rc=$?
  [ $rc -eq 0 ] || [ $rc -eq 77 ] || status=1
done
exit $status
