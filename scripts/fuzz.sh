#!/usr/bin/env bash
# Runs each libFuzzer target for a while: scripts/fuzz.sh BUILD_DIR SECONDS TARGET...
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

failed=()
summary=()
for t in "$@"; do
  bin=$build/fuzz/fuzz_$t
  log=$artifacts/$t.log
  mkdir -p "$scratch/$t"
  echo "fuzz: $t for ${seconds}s" >&2
  nice -n 19 "$bin" -max_total_time="$seconds" -max_len="$(maxLen "$t")" -rss_limit_mb=2048 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="$artifacts/$t-" "$scratch/$t" "$root/fuzz/corpus/$t" >"$log" 2>&1
  status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' "$log" | tail -1)
  summary+=("$(printf '%-10s execs %-10s %s' "$t" "${execs:-?}" "${cov:-no coverage line}")")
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
