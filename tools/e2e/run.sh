#!/bin/bash
# Runs one end-to-end case: a real installer, compiled by makensis with a built
# Palvex.dll, run silently under Wine against the local report collector.
#
#   tools/e2e/run.sh --dll PATH/Palvex.dll TARGET CASE [collector flags...]
#   tools/e2e/run.sh --plugins DIST/Plugins TARGET CASE [collector flags...]
#
# TARGET  amd64-unicode (64-bit Wine), x86-unicode or x86-ansi (32-bit Wine, through
#         qemu-user where the kernel cannot run 32-bit programs; its prefix is cached).
#         x86-ansi installers are ANSI ones (`Unicode false`) with the x86-ansi plug-in.
# CASE    a line of tests/e2e/cases.txt (script, expected reports, collector mode,
#         time budget, targets); "all" runs every case of TARGET in turn
# Extra arguments go to tools/collector.py after the case's own mode flags.
#
# Steps: compile the installer; start the collector on 127.0.0.1:80 (none for the
# no-server case); run the installer with /S and time it; stop the collector; check the
# recorded requests with tools/e2e/check.py. Exit status 0 when every check passed.
#
# Port 80 is the case's own: run it in a network of its own, with a copy of the Wine
# prefix of its own, through tools/isolated (as CTest does):
#   tools/isolated --wine64 tools/e2e/run.sh --plugins build/dist/Plugins amd64-unicode example
#   tools/isolated --wine32 tools/e2e/run.sh --plugins build/dist/Plugins x86-ansi example
#
# Environment:
#   WINEPREFIX           the prefix (tools/isolated sets the case's copy); a win32 one for
#                        the x86 targets
#   PALVEX_E2E_STARTUP   seconds allowed for Wine to start the installer, added to the
#                        case's budget (default 5 for amd64, 45 for x86)
#   PALVEX_E2E_WORK      keep the installer, logs and outputs in this folder
#   PALVEX_E2E_REFERRER  referrer the plug-in was built with (default http://127.0.0.1/)
#   CI                   "true": an x86 case on a machine that cannot run 32-bit
#                        programs fails (exit 1); elsewhere it reports itself skipped (77)
set -u

here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

usage() {
  sed -n '2,14p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

dll=""
plugins=""
while [ $# -gt 0 ]; do
  case $1 in
    --dll) dll=$2; shift 2 ;;
    --plugins) plugins=$2; shift 2 ;;
    -h|--help) usage ;;
    --) shift; break ;;
    -*) echo "run.sh: unknown option $1" >&2; usage ;;
    *) break ;;
  esac
done
[ $# -ge 2 ] || usage
target=$1
case_name=$2
shift 2
extra_collector_flags=("$@")

e2e_check_target run.sh "$target" amd64-unicode x86-unicode x86-ansi
if [ -n "$dll" ] && [ -n "$plugins" ]; then
  echo "run.sh: give --dll or --plugins, not both" >&2; exit 2
fi
if [ -z "$dll" ] && [ -z "$plugins" ]; then
  echo "run.sh: give --dll PATH/Palvex.dll or --plugins DIST/Plugins" >&2; exit 2
fi
if [ -n "$plugins" ]; then
  dll=$plugins/$target/Palvex.dll
fi
if [ ! -f "$dll" ]; then
  echo "run.sh: $dll does not exist (build the plug-in first)" >&2; exit 2
fi
dll=$(e2e_abspath "$dll")

cases=$root/tests/e2e/cases.txt
# The cases of a target: those whose targets column (the seventh; none: every target)
# names it.
cases_of() {
  awk -v t="$1" '!/^#/ && NF { if (NF < 7) { print $1; next }
                              n = split($7, ts, ","); for (i = 1; i <= n; i++) if (ts[i] == t) print $1 }' "$cases"
}
if [ "$case_name" = all ]; then
  e2e_one_case() { "$0" --dll "$dll" "$target" "$1" "${extra_collector_flags[@]}"; }
  e2e_run_all "e2e $target" "$(cases_of "$target")"
fi

row=$(awk -v n="$case_name" '!/^#/ && $1 == n' "$cases")
if [ -z "$row" ]; then
  echo "run.sh: no case '$case_name' in $cases; cases: $(awk '!/^#/ && NF {print $1}' "$cases" | tr '\n' ' ')" >&2
  exit 2
fi
read -r _ script expect_file mode expect budget _ <<<"$row"
if ! cases_of "$target" | grep -qx "$case_name"; then
  echo "run.sh: case '$case_name' does not run on $target (cases.txt, targets column)" >&2
  exit 2
fi
script=$root/$script
expect_file=$root/tests/e2e/$expect_file

case $mode in
  none) collector_flags=() ;;
  normal) collector_flags=() ;;
  stall) collector_flags=(--stall) ;;
  reset) collector_flags=(--reset) ;;
  status[0-9][0-9][0-9]) collector_flags=(--status "${mode#status}") ;;
  delay[0-9]*) collector_flags=(--delay-ms "${mode#delay}") ;;
  *) echo "run.sh: unknown collector mode '$mode' in $cases" >&2; exit 2 ;;
esac
collector_flags+=("${extra_collector_flags[@]}")

startup=$(e2e_startup "$target" 45)
limit=$((budget + startup))

# Wine reads the usual proxy variables; reports for 127.0.0.1 must go straight there.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY all_proxy ALL_PROXY

e2e_workdir "$target-$case_name" /tmp/palvex-e2e.XXXXXX

collector_pid=""
cleanup() {
  if [ -n "$collector_pid" ]; then
    kill "$collector_pid" 2>/dev/null
    wait "$collector_pid" 2>/dev/null
  fi
  [ "$keep" = 1 ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== e2e $case_name on $target: $(basename "$script"), server: $mode, budget ${budget}+${startup} s"

# ---- compile the installer ----------------------------------------------------
e2e_compile "$target" "$dll" "$script" || exit 1

# ---- Wine ---------------------------------------------------------------------
# The prefix is made before the clock starts: booting one is not the installer's time.
if ! e2e_can_run "$target"; then
  if [ "${CI:-}" = true ]; then
    echo "FAILED (the installer compiled; not run): this machine cannot run 32-bit"
    echo "  programs, and CI runs every case (tools/setup-machine.sh, as root, registers"
    echo "  qemu-user for them)."
    exit 1
  fi
  echo "SKIPPED (the installer compiled; not run): this machine cannot run 32-bit"
  echo "  programs (tools/setup-machine.sh, as root, registers qemu-user for them)."
  exit 77
fi
e2e_wine "$target" || exit 1

# ---- collector ----------------------------------------------------------------
log=$work/requests.jsonl
: >"$log"
if [ "$mode" != none ]; then
  e2e_start_collector "$log" $((limit + 120)) "${collector_flags[@]}" || exit 1
fi

# ---- the installer ------------------------------------------------------------
e2e_run_installer "$limit"

if [ -n "$collector_pid" ]; then
  kill "$collector_pid" 2>/dev/null
  wait "$collector_pid" 2>/dev/null
  collector_pid=""
  grep -v '^collector: ' "$work/collector.out"
fi
if [ -s "$work/installer.out" ]; then
  echo "-- Wine's output:"
  sed 's/^/   /' "$work/installer.out" | head -40
fi
echo "installer ran ${elapsed} s, exit code $rc"

status=0
if [ $rc -ne 0 ]; then
  echo "  FAIL  installer exit code 0"
  status=1
fi
python3 "$here/check.py" --log "$log" --expect "$expect_file" --mode "$expect" \
  --exit-time "$end" --elapsed "$elapsed" --limit "$limit" \
  --referrer "${PALVEX_E2E_REFERRER:-http://127.0.0.1/}" || status=1
if [ -s "$log" ]; then
  # The identifier is remembered beside the template prefix the case's copy came from.
  python3 "$here/check_identity.py" --log "$log" --prefix "$WINEPREFIX" \
    --remember "${PALVEX_PREFIX_TEMPLATE:-$WINEPREFIX}.machine-id" || status=1
fi
if [ $status -eq 0 ]; then
  echo "== e2e $case_name on $target: passed"
else
  echo "== e2e $case_name on $target: FAILED${PALVEX_E2E_WORK:+ (files in $work)}"
fi
exit $status
