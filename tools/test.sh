#!/bin/sh
# Sets up the machine and runs every test:
#   1. the plug-in package for both targets (tools/build.sh) and its import tables, and
#      configure's checks of the build-time settings;
#   2. host tests of the portable core under AddressSanitizer and UBSan;
#   3. the fuzz targets, replayed on their seeds and run for a bounded time;
#   4. the Windows test programs under wine64 and the end-to-end installers
#      (amd64-unicode) against the local collector, all with the shipped Palvex.dll;
#   5. the x86 test programs (built, so both targets build on every change) and the
#      x86-unicode end-to-end case (skipped where 32-bit Wine needs qemu-user).
#
#   tools/test.sh            PALVEX_FUZZ_SECONDS (default 30 per target) bounds step 3
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
out=$root/build
jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${PALVEX_FUZZ_SECONDS:-30}
export WINEPREFIX=${WINEPREFIX:-/tmp/palvex-test-wine64-$(id -u)}

step() { printf '\n==== %s\n' "$*"; }

step "setup"
"$root/tools/setup-machine.sh"

step "plug-in package"
"$root/tools/build.sh"
"$root/tools/check-imports.sh" i686-w64-mingw32-objdump "$out/dist/Plugins/x86-unicode/Palvex.dll"
"$root/tools/check-imports.sh" x86_64-w64-mingw32-objdump "$out/dist/Plugins/amd64-unicode/Palvex.dll"

step "build-time settings"
"$root/tests/build/settings_test.sh"

step "host tests (ASan, UBSan)"
cmake -S "$root" -B "$out/host" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$out/host" -j "$jobs"
ctest --test-dir "$out/host" --output-on-failure

step "fuzzing (${fuzz_seconds}s per target)"
cmake -S "$root" -B "$out/fuzz" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DPALVEX_FUZZ=ON \
      -DPALVEX_BUILD_TESTS=OFF >/dev/null
cmake --build "$out/fuzz" -j "$jobs"
ctest --test-dir "$out/fuzz" --output-on-failure
"$root/tests/fuzz/run.sh" "$out/fuzz" "$fuzz_seconds"

# The test programs need the posix runtime variant of mingw-w64 (GoogleTest wants
# std::mutex); the plug-in they load is the shipped one from the package.
step "Windows tests and end-to-end installers (amd64-unicode, wine64)"
cmake -S "$root" -B "$out/x64-tests" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake" \
      -DPALVEX_THREAD_MODEL=posix -DPALVEX_TEST_DLL="$out/dist/Plugins/amd64-unicode/Palvex.dll" >/dev/null
cmake --build "$out/x64-tests" -j "$jobs"
"$root/tools/wine-prefix" "$WINEPREFIX"
flock /tmp/palvex-port80.lock ctest --test-dir "$out/x64-tests" --output-on-failure

step "x86: test programs build; end-to-end installer (x86-unicode)"
cmake -S "$root" -B "$out/x86-tests" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686.cmake" \
      -DPALVEX_THREAD_MODEL=posix -DPALVEX_TEST_DLL="$out/dist/Plugins/x86-unicode/Palvex.dll" >/dev/null
cmake --build "$out/x86-tests" -j "$jobs"
flock /tmp/palvex-port80.lock ctest --test-dir "$out/x86-tests" --output-on-failure -L e2e

step "all tests passed"
