#!/bin/sh
# Runs every fuzz target of a fuzz build for a bounded time, starting from its seed
# corpus, and fails when a target finds a crash, a leak or undefined behaviour.
#
#   tests/fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET] [WORKERS]
#
# BUILD_DIR is a host build made with -DPALVEX_FUZZ=ON and clang. Inputs found on the
# way go to a scratch corpus that is removed afterwards; a crashing input is kept in
# BUILD_DIR/fuzz-artifacts/. docs/fuzzing.md tells how to run longer.
set -u
build=${1:?usage: run.sh BUILD_DIR [SECONDS_PER_TARGET] [WORKERS]}
seconds=${2:-30}
workers=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
status=0
total=0
for target in probes_descriptor_fuzz:descriptor probes_ata_fuzz:ata report_validator_fuzz:report_query; do
  name=${target%%:*}
  seeds=$here/corpus/${target#*:}
  exe=$build/tests/fuzz/$name
  if [ ! -x "$exe" ]; then
    echo "run.sh: $exe is missing (configure with -DPALVEX_FUZZ=ON and build)" >&2
    exit 2
  fi
  work=$(mktemp -d /tmp/palvex-fuzz.XXXXXX)
  log=$work/log
  # Workers share the scratch corpus; each writes its own fuzz-N.log in the current
  # folder, so run them from the scratch folder.
  if [ "$workers" -gt 1 ]; then
    (cd "$work" && "$exe" -max_total_time="$seconds" -jobs="$workers" -workers="$workers" \
       -artifact_prefix="$artifacts/" -print_final_stats=1 "$work" "$seeds" >"$log" 2>&1)
    rc=$?
    cat "$work"/fuzz-*.log >>"$log" 2>/dev/null
  else
    "$exe" -max_total_time="$seconds" -artifact_prefix="$artifacts/" -print_final_stats=1 \
      "$work" "$seeds" >"$log" 2>&1
    rc=$?
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | awk '{s += $1} END {print s + 0}')
  total=$((total + runs))
  if [ $rc -ne 0 ] || grep -q -e 'ERROR: AddressSanitizer' -e 'runtime error:' -e 'ERROR: libFuzzer' "$log"; then
    echo "$name: FAILED after $runs executions (exit $rc); log follows" >&2
    tail -n 60 "$log" >&2
    status=1
  else
    echo "$name: $runs executions in ${seconds}s x $workers worker(s), no finding"
  fi
  rm -rf "$work"
done
echo "total: $total executions"
exit $status
