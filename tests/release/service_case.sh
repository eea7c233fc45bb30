#!/bin/bash
# The installed service's command run as systemd would run it, with an installer reporting
# to it. Runs inside a network namespace of its own (the caller starts it with
# `unshare --net`), so its port 80 is nobody else's:
#
#   service_case.sh --work DIR --dll DLL --script NSI --expect EXPECT --user USER
#                   --caps CAP[,CAP...] --cap-mask HEX --workdir DIR [--no-new-privs]
#                   [--strace LOG] -- COMMAND [ARGS...]
#
# Brings lo up; starts COMMAND in --workdir as USER and USER's group (their supplementary
# groups too), with CAPs (setpriv names, e.g. net_bind_service) as its only inheritable,
# ambient and bounding capabilities, with no_new_privs when asked, under `strace -f -c`
# when --strace is given (the system-call summary goes to LOG); checks in /proc that the
# process has exactly that user, those capabilities (CapInh/Prm/Eff/Amb/Bnd = HEX) and
# no_new_privs; compiles SCRIPT with DLL for amd64-unicode, runs it under wine64 (prefix
# PALVEX_RELEASE_PREFIX64) and checks that the server stored EXPECT's reports, in order
# (tools/e2e/e2e.py installer); stops the server with SIGTERM, which must end it with
# exit code 0.
set -u
e2e=$(cd "$(dirname "$0")/../../tools/e2e" && pwd)/e2e.py

# verdict OK WHAT: prints "  ok    WHAT" when OK is 0, else "  FAIL  WHAT" and sets status=1.
verdict() {
  if [ "$1" = 0 ]; then echo "  ok    $2"; else echo "  FAIL  $2"; status=1; fi
}

dll="" script="" expect="" user="" caps="" mask="" workdir="" nnp=0 strace_log=""
work=""
while [ $# -gt 0 ]; do
  case $1 in
    --work) work=$2; shift 2 ;;
    --dll) dll=$2; shift 2 ;;
    --script) script=$2; shift 2 ;;
    --expect) expect=$2; shift 2 ;;
    --user) user=$2; shift 2 ;;
    --caps) caps=$2; shift 2 ;;
    --cap-mask) mask=$2; shift 2 ;;
    --workdir) workdir=$2; shift 2 ;;
    --no-new-privs) nnp=1; shift ;;
    --strace) strace_log=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "service_case.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ $# -eq 0 ] || [ -z "$work" ] || [ -z "$user" ] || [ -z "$mask" ]; then
  echo "service_case.sh: missing arguments" >&2
  exit 2
fi
mkdir -p "$work"
status=0
launcher="" server=""
cleanup() {
  [ -n "$launcher" ] && kill -9 "$launcher" 2>/dev/null
  [ -n "$server" ] && kill -9 "$server" 2>/dev/null
  [ -n "$launcher" ] && wait "$launcher" 2>/dev/null
  WINEPREFIX=${PALVEX_RELEASE_PREFIX64:?} wineserver -k >/dev/null 2>&1 </dev/null
}
trap cleanup EXIT

ip link set lo up || { echo "cannot bring lo up (not in a network namespace of our own?)"; exit 1; }

export WINEPREFIX=$PALVEX_RELEASE_PREFIX64

# ---- the service's command --------------------------------------------------------
uid=$(id -u "$user") gid=$(id -g "$user")
privs=(setpriv --reuid "$user" --regid "$(id -gn "$user")" --init-groups
       --inh-caps="-all,+$caps" --ambient-caps="-all,+$caps" --bounding-set="-all,+$caps")
[ $nnp = 1 ] && privs+=(--no-new-privs)
tracer=()
if [ -n "$strace_log" ]; then
  # strace runs as the user (only the service's own system calls are counted, none of
  # setpriv's): it writes the summary into a file made for it.
  : >"$strace_log" && chown "$user" "$strace_log" || exit 1
  tracer=(strace -f -c -o "$strace_log" --)
fi
(cd "$workdir" && exec "${privs[@]}" "${tracer[@]}" "$@") >"$work/server.out" 2>&1 </dev/null &
launcher=$!
echo "started: ${privs[*]} ${tracer[*]} $* (in $workdir)"
admin=""
for _ in $(seq 300); do
  if [ -z "$server" ]; then
    # setpriv runs the command in its own process (exec); strace runs it as its child.
    if [ -n "$strace_log" ]; then server=$(pgrep -P "$launcher" | head -n 1); else server=$launcher; fi
  fi
  admin=$(sed -n 's/^palvex-server: admin listening on \([0-9.]*:[0-9]*\).*/\1/p' "$work/server.out")
  grep -q '^palvex-server: ingest listening on' "$work/server.out" && [ -n "$admin" ] && [ -n "$server" ] && break
  if ! kill -0 "$launcher" 2>/dev/null; then
    echo "the service's command ended at once:"; cat "$work/server.out"; launcher=""; exit 1
  fi
  admin=""
  sleep 0.05
done
[ -n "$admin" ] || { echo "the server did not listen within 15 s:"; cat "$work/server.out"; exit 1; }
sed 's/^/  server: /' "$work/server.out"

# ---- who it runs as ---------------------------------------------------------------
proc=/proc/$server/status
# field NAME: the value of a /proc status line, its blanks made single spaces.
field() { sed -n "s/^$1:[[:space:]]*//p" "$proc" | tr -s '\t ' '  '; }
grep -E '^(Name|Uid|Gid|Groups|Cap[A-Za-z]+|NoNewPrivs):' "$proc" | sed 's/^/  proc: /'
verdict "$([ "$(field Name)" = palvex-server ] && echo 0 || echo 1)" "the process is palvex-server ($(field Name))"
verdict "$([ "$(field Uid)" = "$uid $uid $uid $uid" ] && echo 0 || echo 1)" "all its user ids are $user ($uid)"
verdict "$([ "$(field Gid)" = "$gid $gid $gid $gid" ] && echo 0 || echo 1)" "all its group ids are $user's group ($gid)"
for c in CapInh CapPrm CapEff CapAmb CapBnd; do
  verdict "$([ "$(field $c)" = "$mask" ] && echo 0 || echo 1)" "$c is $mask ($caps only)"
done
verdict "$([ "$(field NoNewPrivs)" = "$nnp" ] && echo 0 || echo 1)" "NoNewPrivs is $nnp"

# ---- an installer reports ------------------------------------------------------------
python3 "$e2e" installer --dll "$dll" --script "$script" --expect "$expect" --admin "$admin" amd64-unicode ||
  status=1

# ---- stop: SIGTERM, as systemd's KillSignal ------------------------------------------
kill -TERM "$server"
wait "$launcher"
code=$?
launcher="" server=""
verdict "$code" "the server exits 0 on SIGTERM (exit code $code)"
exit $status
