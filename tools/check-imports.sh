#!/bin/sh
# Fails unless every DLL that Palvex.dll imports ships with Windows (the GCC runtime
# must be linked in statically).
#
#   tools/check-imports.sh OBJDUMP Palvex.dll
set -u
objdump=$1
dll=$2
allowed="kernel32.dll msvcrt.dll wininet.dll netapi32.dll shlwapi.dll shell32.dll advapi32.dll"
names=$("$objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
[ -n "$names" ] || { echo "check-imports: no import table read from $dll" >&2; exit 1; }
status=0
for n in $names; do
  case " $allowed " in
    *" $n "*) echo "imports $n" ;;
    *) echo "check-imports: $dll imports $n, which does not ship with Windows" >&2; status=1 ;;
  esac
done
exit $status
