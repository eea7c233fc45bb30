# Steps the end-to-end scripts share (run.sh, server_case.sh, https_case.sh,
# https_server_case.sh). Sourced by bash, not run, after the script has set `here` to
# this folder; sets `root` (the checkout) and `tools`. Functions that set variables
# (work, keep, installer, runner, rc, end, elapsed, collector_pid) set the caller's.

root=$(cd "$here/../.." && pwd)
tools=$root/tools

# e2e_abspath PATH: PATH with its folder made absolute (the folder must exist).
e2e_abspath() {
  echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
}

# e2e_check_target SCRIPT TARGET ALLOWED...: returns when TARGET is one of ALLOWED; else
# says "SCRIPT: TARGET must be A, B or C" and exits 2.
e2e_check_target() {
  local script=$1 target=$2 t list=""
  shift 2
  for t in "$@"; do
    [ "$target" = "$t" ] && return 0
  done
  while [ $# -gt 2 ]; do
    list="$list$1, "
    shift
  done
  echo "$script: TARGET must be $list$1 or $2" >&2
  exit 2
}

# e2e_run_all LABEL CASES: runs e2e_one_case (the script's own) for each of CASES (split
# on white space), in turn; one that reports itself skipped (77) ends the run with 77.
# Says which cases failed, as "LABEL: failed: ..." or "LABEL: every case passed", and
# exits 1 or 0.
e2e_run_all() {
  local label=$1 c rc failed=()
  for c in $2; do
    e2e_one_case "$c"
    rc=$?
    [ $rc -eq 77 ] && exit 77
    [ $rc -eq 0 ] || failed+=("$c")
  done
  if [ ${#failed[@]} -gt 0 ]; then
    echo "$label: failed: ${failed[*]}"
    exit 1
  fi
  echo "$label: every case passed"
  exit 0
}

# e2e_startup TARGET X86_SECONDS: seconds allowed for Wine to start the installer:
# $PALVEX_E2E_STARTUP, else 5 for amd64-unicode and X86_SECONDS for the x86 targets.
e2e_startup() {
  if [ "$1" = amd64-unicode ]; then
    echo "${PALVEX_E2E_STARTUP:-5}"
  else
    echo "${PALVEX_E2E_STARTUP:-$2}"
  fi
}

# e2e_workdir NAME TEMPLATE: sets work, the case's folder: $PALVEX_E2E_WORK/NAME made
# afresh and kept (keep=1) when PALVEX_E2E_WORK is set, else a new one from mktemp
# TEMPLATE (keep=0).
e2e_workdir() {
  if [ -n "${PALVEX_E2E_WORK:-}" ]; then
    work=$PALVEX_E2E_WORK/$1
    rm -rf "$work"
    mkdir -p "$work"
    keep=1
  else
    work=$(mktemp -d "$2")
    keep=0
  fi
}

# e2e_compile TARGET DLL SCRIPT: compiles the installer SCRIPT for TARGET with DLL as its
# Palvex plug-in; sets installer ($work/installer-TARGET.exe). On failure prints
# makensis's log and returns 1.
e2e_compile() {
  mkdir -p "$work/Plugins/$1"
  cp "$2" "$work/Plugins/$1/Palvex.dll"
  installer=$work/installer-$1.exe
  if ! makensis -V2 -DTARGET="$1" -DPALVEX_PLUGINS="$work/Plugins" -DOUTFILE="$installer" \
       "$3" >"$work/makensis.log" 2>&1; then
    echo "makensis failed:"
    cat "$work/makensis.log"
    return 1
  fi
}

# e2e_can_run TARGET: whether this machine can run TARGET's installers (the x86 ones
# need 32-bit programs to run, natively or through qemu-user).
e2e_can_run() {
  [ "$1" = amd64-unicode ] || "$tools/qemu-i386-binfmt.sh" --check
}

# e2e_wine TARGET: runs TARGET's programs in $WINEPREFIX (tools/isolated sets it to the
# case's own copy of the template; otherwise tools/wine-run's or tools/wine32-run's
# default), exported; sets runner (what runs a program there) and makes the prefix
# unless it is there already. Made before any clock starts: booting a prefix is not the
# installer's time. Returns 1 when the prefix could not be made.
e2e_wine() {
  if [ "$1" = amd64-unicode ]; then
    export WINEPREFIX=${WINEPREFIX:-/tmp/palvex-wine64-$(id -u)}
    runner=$tools/wine-run
    "$tools/wine-prefix" "$WINEPREFIX" /usr/lib/wine/wine64
  else
    export WINEPREFIX=${WINEPREFIX:-/tmp/palvex-wine32-$(id -u)}
    runner=$tools/wine32-run
    WINEARCH=win32 "$tools/wine-prefix" "$WINEPREFIX" /usr/lib/wine/wine
  fi
}

# e2e_wait_ready TEST FILE PID TRIES STEP: waits until `test TEST FILE` holds (TEST -s or
# -e), checking TRIES times STEP seconds apart; returns 1 when PID ended first or the
# time ran out.
e2e_wait_ready() {
  local n
  for ((n = 0; n < $4; n++)); do
    test "$1" "$2" && return 0
    kill -0 "$3" 2>/dev/null || return 1
    sleep "$5"
  done
  test "$1" "$2"
}

# e2e_start_collector LOG MAX_SECONDS [collector flags...]: tools/collector.py in the
# background (collector_pid), recording to LOG, its own output in $work/collector.out.
# Returns once it is ready (at most 10 s), else says why not and returns 1.
e2e_start_collector() {
  local log=$1 max=$2
  shift 2
  python3 "$tools/collector.py" --log "$log" --ready-file "$work/ready" \
    --max-seconds "$max" "$@" >"$work/collector.out" 2>&1 &
  collector_pid=$!
  e2e_wait_ready -s "$work/ready" "$collector_pid" 200 0.05 && return 0
  if ! kill -0 "$collector_pid" 2>/dev/null; then
    echo "the collector did not start:"
    cat "$work/collector.out"
    collector_pid=""
  else
    echo "the collector did not get ready within 10 s" >&2
  fi
  return 1
}

# e2e_run_installer LIMIT: runs $installer /S with $runner, killed after LIMIT + 60 s
# (then the prefix's Wine processes too); Wine's output goes to $work/installer.out. Sets
# rc (its exit code), end (when it ended, date +%s.%N) and elapsed (seconds it ran, with
# one decimal).
e2e_run_installer() {
  local start
  start=$(date +%s.%N)
  timeout -k 10 $(($1 + 60)) "$runner" "$installer" /S >"$work/installer.out" 2>&1
  rc=$?
  end=$(date +%s.%N)
  elapsed=$(python3 -c "print('%.1f' % ($end - $start))")
  if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
    echo "the installer did not exit within $(($1 + 60)) s; killed"
    wineserver -k >/dev/null 2>&1
  fi
}

# verdict OK WHAT: prints "  ok    WHAT" when OK is 0, else "  FAIL  WHAT" and sets status=1.
verdict() {
  if [ "$1" = 0 ]; then echo "  ok    $2"; else echo "  FAIL  $2"; status=1; fi
}

# e2e_winpath PATH: PATH as Wine's Z: drive shows it to a Windows program.
e2e_winpath() {
  printf 'Z:%s' "$1" | tr / '\\'
}

# e2e_trust_test_ca TRUST: makes a fresh test authority and certificates in $work/certs
# (tools/e2e/https_certs.sh) and trusts the authority in $WINEPREFIX only, with TRUST
# (https_trust_ca.exe for the target) run by $runner. Returns 1 after saying why not.
e2e_trust_test_ca() {
  "$tools/e2e/https_certs.sh" "$work/certs" || { echo "could not make the test certificates"; return 1; }
  if ! "$runner" "$1" "$(e2e_winpath "$work/certs/ca.der")" "Palvex test CA" >"$work/trust.out" 2>&1; then
    echo "could not trust the test authority in $WINEPREFIX:"
    cat "$work/trust.out"
    return 1
  fi
}
