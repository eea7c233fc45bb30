# Shared steps of the setup scripts (tools/setup-machine.sh, tools/setup-server.sh);
# sourced, not run. POSIX sh.

# missing_packages PACKAGE...: prints " NAME" for each package dpkg does not list as
# installed (nothing when all are), in the order given.
missing_packages() {
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || printf ' %s' "$p"
  done
}

# as_root NAME ARGS...: returns when this script runs as root; otherwise runs it again
# through sudo (exec) with ARGS, or says "NAME: run as root" and exits 1 without sudo.
as_root() {
  name=$1
  shift
  [ "$(id -u)" -ne 0 ] || return 0
  if command -v sudo >/dev/null 2>&1; then
    exec sudo "$0" "$@"
  fi
  echo "$name: run as root" >&2
  exit 1
}
