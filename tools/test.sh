#!/bin/bash
# Sets up the machine and runs every test, for every NSIS target:
#   1. the plug-in package (tools/build.sh: x86-unicode, x86-ansi, amd64-unicode) and its
#      import tables, and configure's checks of the build-time settings;
#   2. host tests of the portable core under AddressSanitizer and UBSan;
#   3. the fuzz targets: their seeds replayed, then a bounded run;
#   4. the Windows test programs and the end-to-end installers for each target, all with
#      the shipped Palvex.dll: amd64-unicode under wine64, x86-unicode and x86-ansi under
#      32-bit Wine (copies of one cached win32 prefix);
#   5. the report server (palvex-server): its unit, ingest, admin, TLS, PostgreSQL,
#      durability and browser tests, and the installers reporting to it;
#   6. the HTTPS variant of the plug-in: its request arguments and installers over TLS;
#   7. the release (tools/release.sh): its artefacts, the DLLs' version information, the
#      server package installed, run as its service and purged.
#
# After the package and the host tests, steps 3-7 run in three lanes at once (the step
# list at the end), and the tests within a step run at once too (CTest -j); the log
# still shows each step whole, in order. Every step goes on after a failure of an
# earlier one; the last line of the output is the one summary of everything run,
# "N passed, M failed" (", K skipped" outside CI), and the exit code is 1 when anything
# failed. Under CI (CI=true) nothing may be
# skipped: a skipped case counts as failed.
#
#   tools/test.sh            PALVEX_FUZZ_SECONDS (default 30 per target) bounds step 3;
#                            PALVEX_TEST_JOBS sets how many tests of a step run at once
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${PALVEX_FUZZ_SECONDS:-30}
in_ci=0
case ${CI:-} in true|1|yes) in_ci=1 ;; esac

# One template prefix per architecture for the whole run. The win32 one is wine32-run's
# cached prefix, which setup's 32-bit check has just booted. Every Wine test and
# installer case runs in a copy-on-write copy of its template, in a network of its own
# (tools/e2e/e2e.py), so that CTest runs them side by side.
wine64_prefix=${PALVEX_TEST_PREFIX64:-/tmp/palvex-test-wine64-$(id -u)}
wine32_prefix=${PALVEX_TEST_PREFIX32:-/tmp/palvex-wine32-$(id -u)}
export PALVEX_WINE64_PREFIX=$wine64_prefix PALVEX_WINE32_PREFIX=$wine32_prefix
server_bin=$out/server/server/palvex-server
# Tests at once in one CTest run: one per core, and no more than one per 1.5 GB of
# memory (a Wine case with its prefix's processes, or a server test with its store,
# takes up to about 1 GB).
mem_kb=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo 2>/dev/null)
test_jobs=$jobs
if [ -n "$mem_kb" ] && [ $((mem_kb / 1572864)) -lt "$test_jobs" ]; then
  test_jobs=$((mem_kb / 1572864))
fi
[ "$test_jobs" -ge 1 ] || test_jobs=1
test_jobs=${PALVEX_TEST_JOBS:-$test_jobs}

tally=$out/test-tally
mkdir -p "$out" "$tally"
rm -f "$tally"/*
# The installers' requests of this run only (compared between targets below).
rm -rf "$out/e2e-work"
# The no-disk prefixes (tests/win/probes.cmake) are booted afresh by every run rather than
# kept: one left half set up by an earlier run (stopped, or on another Wine) hung the next
# boot in it until the test's time ran out.
for prefix in "$wine64_prefix-nodisk" "$wine32_prefix-nodisk"; do
  WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 </dev/null
  rm -rf "$prefix"
done
passed=0
failed=0
skipped=0
problems=()

# step NAME: the heading of a step, with the time it starts (where the run's time goes).
step() { printf '\n==== %s  (%s)\n' "$*" "$(date -u +%H:%M:%S)"; }

# note NAME pass|fail|skip: one counted result.
note() {
  case $2 in
    pass) passed=$((passed + 1)) ;;
    fail) failed=$((failed + 1)); problems+=("failed  $1") ;;
    skip)
      if [ $in_ci = 1 ]; then
        failed=$((failed + 1)); problems+=("failed  $1 (skipped, not allowed in CI)")
      else
        skipped=$((skipped + 1)); problems+=("skipped $1")
      fi ;;
  esac
}

# targets [--https]: the plug-in's targets, one line each (name wine toolchain charset
# https; tests/e2e/targets.txt). Read into an array before a loop whose body runs tests:
# nothing a test starts may read the list from its standard input.
targets() {
  python3 "$root/tools/e2e/e2e.py" targets "$@"
}

# check NAME command...: one counted result from a command's exit code.
check() {
  local name=$1
  shift
  if "$@"; then note "$name" pass; else note "$name" fail; fi
}

# run_ctest NAME BUILD_DIR [ctest options...]: every test of a CTest run counted.
run_ctest() {
  local name=$1 dir=$2
  shift 2
  local junit=$tally/$name.xml
  ctest --test-dir "$dir" --output-on-failure --output-junit "$junit" -j "$test_jobs" "$@"
  local rc=$?
  local counts p f line
  counts=$(python3 "$root/tools/ctest-tally.py" "$junit")
  # Skipped tests are counted below, one by one, by note (failures under CI).
  read -r p f _ <<<"$(head -n 1 <<<"$counts")"
  passed=$((passed + p))
  failed=$((failed + f))
  while read -r line; do
    case $line in
      "failed "*) problems+=("failed  $name: ${line#failed }") ;;
      "skipped "*) note "$name: ${line#skipped }" skip ;;
      "error "*) problems+=("failed  $name: ${line#error }") ;;
    esac
  done < <(tail -n +2 <<<"$counts")
  # ctest failing without a failed test (nothing ran, or it could not start) still fails.
  if [ $rc -ne 0 ] && [ "$f" -eq 0 ]; then
    note "$name: ctest exit code $rc" fail
  fi
  if [ $((p + f)) -eq 0 ] && [ $rc -eq 0 ]; then
    note "$name: ran no test" fail
  fi
}

# ---- Lanes: steps that do not share anything run at once -----------------------------
# lane STEP...: runs the steps (each a function name and its arguments) one after another
# in the background, in a subshell with counts of its own; its output goes to a file.
# join_lanes waits for every lane, then prints each lane's output in the order the lanes
# were started and adds its counts, so the log and the summary read as if the steps had
# run one after another.
lanes=()
lane() {
  local n=${#lanes[@]}
  (
    passed=0 failed=0 skipped=0 problems=()
    for s in "$@"; do
      $s
    done
    { echo "$passed $failed $skipped"; printf '%s\n' "${problems[@]}"; } >"$tally/lane-$n.counts"
  ) >"$tally/lane-$n.log" 2>&1 </dev/null &
  lanes+=($!)
}
join_lanes() {
  local n p f k line
  for n in "${!lanes[@]}"; do
    wait "${lanes[n]}"
    cat "$tally/lane-$n.log"
    if [ ! -f "$tally/lane-$n.counts" ]; then
      note "lane $n: it ended before counting (see above)" fail
      continue
    fi
    {
      read -r p f k
      passed=$((passed + p)) failed=$((failed + f)) skipped=$((skipped + k))
      while IFS= read -r line; do
        [ -n "$line" ] && problems+=("$line")
      done
    } <"$tally/lane-$n.counts"
  done
  lanes=()
}

# tell NAME VALUE / await NAME: one lane tells another something it waits for (a file in
# the tally folder; at most two hours, far beyond any step).
tell() { echo "$2" >"$tally/$1.tmp" && mv "$tally/$1.tmp" "$tally/$1"; }
await() {
  local i
  for ((i = 0; i < 7200; i++)); do
    [ -f "$tally/$1" ] && { cat "$tally/$1"; return 0; }
    sleep 1
  done
  echo 0
}

# ---- The steps ------------------------------------------------------------------------
# Each step counts its own results (note, check, run_ctest); the list at the end runs them.

setup_machine() {
  step "setup"
  check "setup" "$root/tools/setup-machine.sh"
}

plugin_package() {
  step "plug-in package"
  if "$root/tools/build.sh"; then
    note "build: plug-in package" pass
    local line fields lines
    mapfile -t lines < <(targets)
    for line in "${lines[@]}"; do
      read -r -a fields <<<"$line"
      check "imports: ${fields[0]}" "$root/tools/check-imports.sh" "${fields[2]}-w64-mingw32-objdump" \
            "$out/dist/Plugins/${fields[0]}/Palvex.dll"
    done
  else
    note "build: plug-in package" fail
  fi
}

build_settings() {
  step "build-time settings"
  check "build-time settings" "$root/tests/build/settings_test.sh"
}

host_tests() {
  step "host tests (ASan, UBSan)"
  if cmake -S "$root" -B "$out/host" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null &&
     cmake --build "$out/host" -j "$jobs"; then
    run_ctest host "$out/host"
  else
    note "build: host tests" fail
  fi
}

fuzzing() {
  step "fuzzing: seed replays, then ${fuzz_seconds}s per target"
  if cmake -S "$root" -B "$out/fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPALVEX_FUZZ=ON \
           -DPALVEX_BUILD_TESTS=OFF >/dev/null &&
     cmake --build "$out/fuzz" -j "$jobs"; then
    run_ctest fuzz-seeds "$out/fuzz"
    check "fuzz: bounded run" "$root/tests/fuzz/run.sh" "$out/fuzz" "$fuzz_seconds"
  else
    note "build: fuzz targets" fail
  fi
}

# windows_tests TARGET: the Windows test programs and the end-to-end installers of one
# target, against its shipped DLL. The test programs need the posix runtime variant of
# mingw-w64 (GoogleTest wants std::mutex).
windows_tests() {
  local target=$1 wine toolchain charset
  read -r _ wine toolchain charset _ < <(targets | awk -v t="$target" '$1 == t')
  local dir=$out/tests-$target dll=$out/dist/Plugins/$target/Palvex.dll prefix=$wine64_prefix
  [ "$wine" = wine32 ] && prefix=$wine32_prefix
  step "Windows tests and end-to-end installers: $target"
  if [ ! -f "$dll" ]; then
    note "$target: the package has no $dll" fail
    return
  fi
  if ! cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$toolchain.cmake" \
         -DPALVEX_THREAD_MODEL=posix -DPALVEX_TEST_DLL="$dll" -DPALVEX_NSIS_CHARSET="$charset" >/dev/null ||
     ! cmake --build "$dir" -j "$jobs"; then
    note "build: $target test programs" fail
    return
  fi
  # WINEPREFIX names the no-disk prefix's base (tests/win/probes.cmake); every other test
  # copies its architecture's template.
  WINEPREFIX=$prefix PALVEX_E2E_WORK=$out/e2e-work run_ctest "$target" "$dir"
}

# The report server: the dashboard page (npm), the program, and its tests. Tells the
# HTTPS lane whether the program built (server-built: 1 or 0).
report_server() {
  step "report server (palvex-server)"
  if "$root/tools/build-dashboard.sh"; then
    note "build: dashboard page" pass
    if cmake -S "$root" -B "$out/server" -DPALVEX_SERVER=ON -DPALVEX_BUILD_TESTS=ON >/dev/null &&
       cmake --build "$out/server" -j "$jobs"; then
      tell server-built 1
      run_ctest server "$out/server"
    else
      tell server-built 0
      note "build: palvex-server" fail
    fi
  else
    tell server-built 0
    note "build: dashboard page" fail
  fi
}

# The same calls give the same requests from an ANSI and a Unicode installer.
same_requests() {
  if [ -d "$out/e2e-work" ]; then
    check "x86-ansi sends what x86-unicode sends" python3 "$root/tools/e2e/same_requests.py" \
          "$out/e2e-work" x86-unicode x86-ansi
  else
    note "x86-ansi sends what x86-unicode sends: no installer ran" skip
  fi
}

# The HTTPS variant: its own package, the request-argument test and the installers over
# TLS against the collector (and against palvex-server when it was built above).
https_variant() {
  step "HTTPS variant: package, request-argument test, end-to-end installers over TLS"
  if ! PALVEX_BUILD_DIR="$out/https" "$root/tools/build.sh" -DPALVEX_REPORT_HTTPS=ON -DPALVEX_REPORT_HOST=localhost; then
    note "build: HTTPS package" fail
    return
  fi
  note "build: HTTPS package" pass
  local line target toolchain dir lines built=()
  mapfile -t lines < <(targets --https)
  # Built while the server's lane builds the server: the case against palvex-server is
  # registered with this run's program, which must exist only once the tests run.
  for line in "${lines[@]}"; do
    read -r target _ toolchain _ <<<"$line"
    dir=$out/https-tests-$target
    if cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$toolchain.cmake" \
         -DPALVEX_THREAD_MODEL=posix -DPALVEX_REPORT_HTTPS=ON -DPALVEX_REPORT_HOST=localhost \
         -DPALVEX_TEST_DLL="$out/https/dist/Plugins/$target/Palvex.dll" -DPALVEX_HTTPS_SERVER="$server_bin" >/dev/null &&
       cmake --build "$dir" -j "$jobs" --target report_worker_test https_trust_ca https_debug_listen; then
      built+=("$target")
    else
      note "build: $target HTTPS tests" fail
    fi
  done
  # Without this run's server the setting (cached) is emptied, which leaves that case out.
  local server_built
  server_built=$(await server-built)
  [ "$server_built" = 1 ] || note "https: installers against palvex-server (the server did not build)" skip
  # Half the jobs: TLS under 32-bit Wine is the heaviest of the installer cases, and the
  # server's tests run beside them in the next lane (a first report's handshake that
  # outlasted WinINet's timeout was seen with all of them at once).
  local test_jobs=$(((test_jobs + 1) / 2))
  for target in "${built[@]}"; do
    dir=$out/https-tests-$target
    [ "$server_built" = 1 ] || cmake "$dir" -DPALVEX_HTTPS_SERVER= >/dev/null
    # Only the https label: the port-80 cases of this tree do not apply to an HTTPS build.
    run_ctest "https-$target" "$dir" -L https
  done
}

# The release: tools/release.sh makes the plug-in zip and the server packages afresh
# (build/release/), then they are checked, the DLLs' version information read under Wine,
# and the server package installed, run as its service in a network namespace of its own
# and purged (tests/release/).
release() {
  step "release: artefacts, version information, the server package installed and purged"
  if cmake -S "$root/tests/release" -B "$out/release/tests" >/dev/null; then
    run_ctest release "$out/release/tests"
  else
    note "build: release tests" fail
  fi
}

summary() {
  # Wine's helper processes of this run end before the summary, so nothing prints after it.
  local prefix p
  for prefix in "$wine64_prefix" "$wine32_prefix" "$wine64_prefix-nodisk" "$wine32_prefix-nodisk"; do
    WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 </dev/null
  done
  step "summary"
  for p in "${problems[@]}"; do
    echo "  $p"
  done
  if [ $in_ci = 1 ] || [ $skipped -eq 0 ]; then
    echo "$passed passed, $failed failed"
  else
    echo "$passed passed, $failed failed, $skipped skipped"
  fi
}

# ---- The step list -----------------------------------------------------------------------
# Three lanes at once after the package: the Windows tests of every target; the release,
# then the server (tools/release.sh runs `npm ci` in the dashboard's folder, which the
# server's build and browser test use, so never beside them; first, so that the
# server's timing-sensitive tests run once the Windows lane's busiest part is over);
# fuzzing, then the HTTPS variant (its tests wait for the server's program). Every
# installer case has a network and a prefix copy of its own, so the lanes share no port
# and no prefix.
setup_machine
plugin_package
build_settings
host_tests
windows_steps=()
for target in $(targets | awk '{print $1}'); do
  windows_steps+=("windows_tests $target")
done
lane "${windows_steps[@]}"
lane release report_server
lane fuzzing https_variant
join_lanes
same_requests
summary
[ $failed -eq 0 ]
