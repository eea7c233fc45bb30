#!/bin/bash
# Sets up the machine and runs every test, for every NSIS target:
#   1. the plug-in package (tools/build.sh: x86-unicode, x86-ansi, amd64-unicode) and its
#      import tables, and configure's checks of the build-time settings;
#   2. host tests of the portable core under AddressSanitizer and UBSan;
#   3. the fuzz targets: their seeds replayed, then a bounded run;
#   4. the Windows test programs and the end-to-end installers for each target, all with
#      the shipped Palvex.dll: amd64-unicode under wine64, x86-unicode and x86-ansi under
#      32-bit Wine (one cached win32 prefix for the whole run);
#   5. the report server (palvex-server): its unit, ingest, admin, TLS, PostgreSQL,
#      durability and browser tests, and the installers reporting to it;
#   6. the HTTPS variant of the plug-in: its request arguments and installers over TLS;
#   7. the release (tools/release.sh): its artefacts, the DLLs' version information, the
#      server package installed, run as its service and purged.
#
# Every step goes on after a failure of an earlier one; the last line of the output is
# the one summary of everything run, "N passed, M failed" (", K skipped" outside CI),
# and the exit code is 1 when anything failed. Under CI (CI=true) nothing may be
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
# (tools/isolated), so that CTest runs them side by side.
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
passed=0
failed=0
skipped=0
problems=()

step() { printf '\n==== %s\n' "$*"; }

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

step "setup"
check "setup" "$root/tools/setup-machine.sh"

step "plug-in package"
if "$root/tools/build.sh"; then
  note "build: plug-in package" pass
  for pair in x86-unicode:i686 x86-ansi:i686 amd64-unicode:x86_64; do
    check "imports: ${pair%%:*}" "$root/tools/check-imports.sh" "${pair#*:}-w64-mingw32-objdump" \
          "$out/dist/Plugins/${pair%%:*}/Palvex.dll"
  done
else
  note "build: plug-in package" fail
fi

step "build-time settings"
check "build-time settings" "$root/tests/build/settings_test.sh"

step "host tests (ASan, UBSan)"
if cmake -S "$root" -B "$out/host" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null &&
   cmake --build "$out/host" -j "$jobs"; then
  run_ctest host "$out/host"
else
  note "build: host tests" fail
fi

step "fuzzing: seed replays, then ${fuzz_seconds}s per target"
if cmake -S "$root" -B "$out/fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPALVEX_FUZZ=ON \
         -DPALVEX_BUILD_TESTS=OFF >/dev/null &&
   cmake --build "$out/fuzz" -j "$jobs"; then
  run_ctest fuzz-seeds "$out/fuzz"
  check "fuzz: bounded run" "$root/tests/fuzz/run.sh" "$out/fuzz" "$fuzz_seconds"
else
  note "build: fuzz targets" fail
fi

# windows_tests TARGET TOOLCHAIN PREFIX [cmake options...]: the Windows test programs and
# the end-to-end installers of one target, against its shipped DLL. The test programs
# need the posix runtime variant of mingw-w64 (GoogleTest wants std::mutex).
windows_tests() {
  local target=$1 toolchain=$2 prefix=$3
  shift 3
  local dir=$out/tests-$target dll=$out/dist/Plugins/$target/Palvex.dll
  step "Windows tests and end-to-end installers: $target"
  if [ ! -f "$dll" ]; then
    note "$target: the package has no $dll" fail
    return
  fi
  if ! cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$toolchain.cmake" \
         -DPALVEX_THREAD_MODEL=posix -DPALVEX_TEST_DLL="$dll" "$@" >/dev/null ||
     ! cmake --build "$dir" -j "$jobs"; then
    note "build: $target test programs" fail
    return
  fi
  # WINEPREFIX names the no-disk prefix's base (tests/win/probes.cmake); every other test
  # copies its architecture's template.
  WINEPREFIX=$prefix PALVEX_E2E_WORK=$out/e2e-work run_ctest "$target" "$dir"
}

windows_tests amd64-unicode x86_64 "$wine64_prefix"
windows_tests x86-unicode i686 "$wine32_prefix"
windows_tests x86-ansi i686 "$wine32_prefix" -DPALVEX_NSIS_CHARSET=ansi


# ---- The report server: the dashboard page (npm), the program, and its tests.
step "report server (palvex-server)"
server_built=0
if "$root/tools/build-dashboard.sh"; then
  note "build: dashboard page" pass
  if cmake -S "$root" -B "$out/server" -DPALVEX_SERVER=ON -DPALVEX_BUILD_TESTS=ON >/dev/null &&
     cmake --build "$out/server" -j "$jobs"; then
    server_built=1
    run_ctest server "$out/server"
  else
    note "build: palvex-server" fail
  fi
else
  note "build: dashboard page" fail
fi

# The same calls give the same requests from an ANSI and a Unicode installer.
if [ -d "$out/e2e-work" ]; then
  check "x86-ansi sends what x86-unicode sends" python3 "$root/tools/e2e/same_requests.py" \
        "$out/e2e-work" x86-unicode x86-ansi
else
  note "x86-ansi sends what x86-unicode sends: no installer ran" skip
fi

# ---- The HTTPS variant: its own package, the request-argument test and the installers
# over TLS against the collector (and against palvex-server when it was built above).
step "HTTPS variant: package, request-argument test, end-to-end installers over TLS"
if PALVEX_BUILD_DIR="$out/https" "$root/tools/build.sh" -DPALVEX_REPORT_HTTPS=ON -DPALVEX_REPORT_HOST=localhost; then
  note "build: HTTPS package" pass
  # The case against palvex-server needs this run's server; the setting is cached, so it
  # is always given, empty when the server did not build.
  https_server=(-DPALVEX_HTTPS_SERVER=)
  if [ $server_built = 1 ]; then
    https_server=(-DPALVEX_HTTPS_SERVER="$server_bin")
  else
    note "https: installers against palvex-server (the server did not build)" skip
  fi
  for pair in amd64-unicode:x86_64 x86-unicode:i686; do
    target=${pair%%:*}
    toolchain=${pair#*:}
    dir=$out/https-tests-$target
    if cmake -S "$root" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$toolchain.cmake" \
         -DPALVEX_THREAD_MODEL=posix -DPALVEX_REPORT_HTTPS=ON -DPALVEX_REPORT_HOST=localhost \
         -DPALVEX_TEST_DLL="$out/https/dist/Plugins/$target/Palvex.dll" "${https_server[@]}" >/dev/null &&
       cmake --build "$dir" -j "$jobs" --target report_worker_test https_trust_ca https_debug_listen; then
      # Only the https label: the port-80 cases of this tree do not apply to an HTTPS build.
      run_ctest "https-$target" "$dir" -L https
    else
      note "build: $target HTTPS tests" fail
    fi
  done
else
  note "build: HTTPS package" fail
fi

# ---- The release: tools/release.sh makes the plug-in zip and the server packages afresh
# (build/release/), then they are checked, the DLLs' version information read under Wine,
# and the server package installed, run as its service in a network namespace of its own
# and purged (tests/release/).
step "release: artefacts, version information, the server package installed and purged"
if cmake -S "$root/tests/release" -B "$out/release/tests" >/dev/null; then
  run_ctest release "$out/release/tests"
else
  note "build: release tests" fail
fi

# Wine's helper processes of this run end before the summary, so nothing prints after it.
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
[ $failed -eq 0 ]
