#!/bin/sh
# Lets the kernel run 32-bit x86 programs (the 32-bit Wine loader) through
# qemu-i386-static, on hosts whose kernel was built without 32-bit support.
#
#   tools/qemu-i386-binfmt.sh          register if needed (root)
#   tools/qemu-i386-binfmt.sh --check  only tell: exit 0 when 32-bit programs run
#   tools/qemu-i386-binfmt.sh --qemu   only tell: exit 0 when they run through qemu
#
# Idempotent. The handler is registered with the F flag: the kernel opens the
# interpreter once at registration, so it keeps working inside chroots, mount
# namespaces and Wine's own re-executions, where /usr/bin might not be visible.
set -u

QEMU=${QEMU_I386:-/usr/bin/qemu-i386-static}
NAME=qemu-i386
BINFMT=/proc/sys/fs/binfmt_misc

# A tiny 32-bit program we can try. The 32-bit Wine loader answers --version
# without a prefix; failing that, the 32-bit dynamic loader prints its help.
probe32() {
  for p in /usr/lib/wine/wine /lib/ld-linux.so.2; do
    [ -x "$p" ] || continue
    case $p in
      */wine) "$p" --version >/dev/null 2>&1 </dev/null && return 0 ;;
      *)      "$p" --help    >/dev/null 2>&1 </dev/null && return 0 ;;
    esac
  done
  return 1
}

have_probe() {
  [ -x /usr/lib/wine/wine ] || [ -x /lib/ld-linux.so.2 ]
}

if [ "${1:-}" = "--check" ]; then
  probe32
  exit $?
fi
if [ "${1:-}" = "--qemu" ]; then
  [ -r "$BINFMT/$NAME" ] && [ "$(head -n 1 "$BINFMT/$NAME")" = enabled ]
  exit $?
fi

if ! have_probe; then
  echo "qemu-i386-binfmt: no 32-bit program to try (install wine32 first)" >&2
  exit 2
fi

# An entry registered with the F flag holds the interpreter file that was current when
# it was registered: after qemu-user-static is upgraded it still runs the old qemu.
# Each registration of ours leaves a stamp of the interpreter file (inode and time);
# an entry without our current stamp is registered again below.
STAMP=/run/palvex-qemu-i386.stamp
interpreter_stamp() { stat -L -c '%i %Y %s' "$QEMU" 2>/dev/null; }
stale_entry() {
  [ -r "$BINFMT/$NAME" ] || return 1
  [ -x "$QEMU" ] || return 1
  [ "$(cat "$STAMP" 2>/dev/null)" != "$(interpreter_stamp)" ]
}

if stale_entry; then
  echo "qemu-i386-binfmt: the $NAME entry may hold an older interpreter; registering $QEMU again"
elif probe32; then
  echo "qemu-i386-binfmt: 32-bit programs already run"
  exit 0
fi

if [ ! -x "$QEMU" ]; then
  echo "qemu-i386-binfmt: $QEMU missing (apt-get install qemu-user-static)" >&2
  exit 2
fi

if [ ! -e "$BINFMT/register" ]; then
  mount -t binfmt_misc binfmt_misc "$BINFMT" || {
    echo "qemu-i386-binfmt: cannot mount binfmt_misc on $BINFMT" >&2
    exit 1
  }
fi

# The binfmt_misc switch itself may be off.
[ -w "$BINFMT/status" ] && echo 1 >"$BINFMT/status" 2>/dev/null

# An old entry of ours (for example without F, or pointing at another qemu)
# is replaced.
if [ -e "$BINFMT/$NAME" ]; then
  echo -1 >"$BINFMT/$NAME" || true
fi

# ELF header of an i386 executable or shared object: class 32-bit, little
# endian, version 1, e_type 2 or 3, e_machine 3 (EM_386). The mask ignores the
# OS/ABI byte and the low bit of e_type, as qemu's own registration does.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
printf ':%s:M::%s:%s:%s:F\n' "$NAME" "$magic" "$mask" "$QEMU" >"$BINFMT/register" || {
  echo "qemu-i386-binfmt: registration refused" >&2
  exit 1
}

interpreter_stamp >"$STAMP" 2>/dev/null || true
if probe32; then
  echo "qemu-i386-binfmt: registered $QEMU for i386 programs"
  exit 0
fi
echo "qemu-i386-binfmt: registered, but 32-bit programs still do not run" >&2
cat "$BINFMT/$NAME" >&2
exit 1
