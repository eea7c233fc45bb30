#!/bin/sh
# Installs what building and testing Palvex needs on a Debian 12 machine, and makes
# 32-bit Wine usable where the kernel cannot run 32-bit programs. Idempotent: it
# installs only the packages that are missing and registers qemu only when needed.
#
#   sudo tools/setup-machine.sh        (or as root)
#
# What for:
#   g++-mingw-w64-i686, g++-mingw-w64-x86-64   cross compilers for the two plug-in targets
#   nsis                                        makensis, to compile example installers
#   wine, wine64, wine32:i386                   running installers and Windows tests
#   wine32-preloader:i386                       only a suggestion of wine32, but without it
#                                               32-bit Wine under qemu-user cannot map its
#                                               fixed areas and fails to start
#   qemu-user-static (bookworm-backports, 10.x) 32-bit Wine on 64-bit-only kernels
#   cmake, make, clang, libclang-rt-14-dev      build; host tests under sanitizers, fuzzing
#   googletest, libgtest-dev                    unit tests (sources for the cross build)
#   python3                                     the report collector and e2e checks
#   openssl                                     test certificate authority of the HTTPS cases
#   libgnutls30, libgnutls30:i386               TLS under 64- and 32-bit Wine (WinINet); only
#                                               a recommendation of Wine's packages
set -eu

here=$(cd "$(dirname "$0")" && pwd)

. "$here/setup-lib.sh"
as_root setup-machine "$@"

PACKAGES="g++-mingw-w64-i686 g++-mingw-w64-x86-64 nsis wine wine64 wine32:i386 wine32-preloader:i386
cmake make clang libclang-rt-14-dev googletest libgtest-dev python3
openssl libgnutls30 libgnutls30:i386"

# wine32 is an i386 package.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "setup-machine: adding the i386 architecture"
  dpkg --add-architecture i386
  need_update=1
else
  need_update=0
fi

# qemu-user-static comes from bookworm-backports: bookworm's own 7.2 crashes 32-bit
# Wine programs that start a thread and then write debug output. Only that package is
# taken from the suite (apt never prefers backports unless asked with -t).
backports=/etc/apt/sources.list.d/palvex-backports.list
if ! grep -rqs 'bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
  # The first Debian mirror of the configured sources (one-line or deb822 form),
  # comments left out.
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
           grep -E '^[[:space:]]*(deb|URIs:)[[:space:]]' |
           grep -oE 'https?://[^ ]+/debian/?( |$)' | grep -v security | head -n 1 | tr -d ' ')
  : "${mirror:=http://deb.debian.org/debian}"
  echo "setup-machine: adding bookworm-backports ($mirror) for qemu-user-static"
  echo "deb ${mirror%/} bookworm-backports main" >"$backports"
  need_update=1
fi

qemu_major() {
  v=$(dpkg-query -W -f='${Version}' qemu-user-static 2>/dev/null) || return 1
  v=${v#*:}
  echo "${v%%.*}"
}

# shellcheck disable=SC2086
missing=$(missing_packages $PACKAGES)

if [ -n "$missing" ]; then
  echo "setup-machine: installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  # shellcheck disable=SC2086
  apt-get install -y -q $missing
elif [ "$need_update" = 1 ]; then
  apt-get update -q
else
  echo "setup-machine: all packages present"
fi

major=$(qemu_major || echo 0)
if [ "$major" -lt 10 ]; then
  echo "setup-machine: installing qemu-user-static from bookworm-backports (have: ${major})"
  export DEBIAN_FRONTEND=noninteractive
  [ "$need_update" = 1 ] || [ -n "$missing" ] || apt-get update -q
  apt-get install -y -q -t bookworm-backports qemu-user-static
fi

# The 32-bit Wine loader is a 32-bit ELF program. Kernels built without IA-32
# emulation refuse it ("Exec format error"); qemu-user then runs it for them. The x86
# targets' tests need it: without it setup fails rather than leave them unrun.
if ! "$here/qemu-i386-binfmt.sh"; then
  echo "setup-machine: 32-bit programs cannot be made to run on this machine" \
       "(neither natively nor through qemu-user); the x86 targets cannot be tested" >&2
  exit 1
fi

# The server side: its libraries, PostgreSQL, nginx and wrk, chromium.
if [ -x "$here/setup-server.sh" ]; then
  "$here/setup-server.sh"
fi

# Last: a 32-bit Windows program that starts a thread and then writes debug output
# must really run (it boots the run's cached win32 prefix on the way).
if ! "$here/wine32-check.sh"; then
  echo "setup-machine: 32-bit Wine cannot run the x86 plug-in here (see above)" >&2
  exit 1
fi

echo "setup-machine: done"
