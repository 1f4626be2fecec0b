#!/usr/bin/env bash
# Runs each libFuzzer target for a while: scripts/fuzz.sh BUILD_DIR SECONDS TARGET...
#
# SECONDS is processor time, not wall time: on a machine shared with builds a target keeps going
# until it has had that much of a core (or twenty times as long on the clock), then it is
# interrupted, which makes libFuzzer print its final statistics.
#
# Each target starts from its committed seeds in fuzz/corpus/<target> and writes what it learns
# to a scratch corpus under BUILD_DIR/fuzz-scratch/<target> (kept between runs, never committed);
# inputs that fail land in BUILD_DIR/fuzz-artifacts. Prints executions and coverage per target;
# the exit status is non-zero when any target failed.
set -uo pipefail

build=$1
seconds=$2
shift 2
root=$(cd "$(dirname "$0")/.." && pwd)
scratch=$build/fuzz-scratch
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"

# Longest input per target: a duration or a DSN is short, documents need room.
maxLen() {
  case $1 in
    timeutil) echo 256 ;;
    dsn) echo 1024 ;;
    *) echo 4096 ;;
  esac
}

ticks_per_second=$(getconf CLK_TCK)
failed=()
summary=()
for t in "$@"; do
  bin=$build/fuzz/fuzz_$t
  log=$artifacts/$t.log
  mkdir -p "$scratch/$t"
  echo "fuzz: $t for ${seconds}s of processor time" >&2
  nice -n 19 "$bin" -max_total_time=$((seconds * 20)) -max_len="$(maxLen "$t")" -rss_limit_mb=2048 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$scratch/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1 &
  pid=$!
  cpu=0
  while kill -0 "$pid" 2>/dev/null; do
    # utime + stime, in clock ticks (fields 14 and 15; the name in field 2 has no blanks here).
    ticks=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    cpu=$((ticks / ticks_per_second))
    if [ "$cpu" -ge "$seconds" ]; then
      kill -INT "$pid" 2>/dev/null
      break
    fi
    sleep 2
  done
  wait "$pid"
  status=$?
  # An interrupted run that found nothing exits with 0 or 130 (SIGINT); both are clean.
  if [ $status -eq 130 ] || grep -q 'run interrupted; exiting' "$log"; then status=0; fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1)
  summary+=("$(printf '%-10s cpu %4ss execs %-10s %s' "$t" "$cpu" "${execs:-?}" "${cov:-no coverage line}")")
  if [ $status -ne 0 ]; then
    failed+=("$t")
    echo "fuzz: $t FAILED (exit $status); log $log" >&2
    grep -E 'ERROR|SUMMARY|violated|runtime error' "$log" | head -5 >&2
  fi
done

printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
