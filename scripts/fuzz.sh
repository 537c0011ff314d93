#!/usr/bin/env bash
# scripts/fuzz.sh [seconds] [target...]
# Runs every fuzz target (or the ones named) for the given number of seconds (default 60), one after the other,
# each on all cores (libFuzzer's -fork mode), and prints each target's executions, coverage
# and findings. New inputs go to build-fuzz/corpus/<target>/ (the seeds in the repository stay
# as they are); findings to build-fuzz/findings/<target>/: copy the ones worth keeping into
# tests/fuzz/corpus/<target>/ as crash-<what>.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 4)}  # FUZZ_JOBS: fewer on a shared machine
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
source scripts/fuzz-build.sh
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

summary=()
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for source in tests/fuzz/*_fuzz.cpp; do names+=("$(basename "$source" _fuzz.cpp)"); done
fi
for name in "${names[@]}"; do
  work=build-fuzz/corpus/$name
  findings=build-fuzz/findings/$name
  log=build-fuzz/logs/$name.log
  mkdir -p "$work" "$findings" build-fuzz/logs
  echo "== fuzz_$name for ${seconds}s on $jobs jobs"
  # -fork keeps going after a finding; every finding lands in $findings.
  (cd "$findings" && TRAVINE_FUZZ_FAILURES=$PWD/failures.log \
      ASAN_OPTIONS="$ASAN_OPTIONS:log_path=$PWD/sanitizer" UBSAN_OPTIONS="$UBSAN_OPTIONS:log_path=$PWD/sanitizer" \
      "$OLDPWD/build-fuzz/tests/fuzz/fuzz_$name" -fork="$jobs" -ignore_crashes=1 -ignore_timeouts=1 \
      -ignore_ooms=1 -timeout=20 -rss_limit_mb=4096 -max_total_time="$seconds" -print_final_stats=1 \
      "$OLDPWD/$work" "$OLDPWD/tests/fuzz/corpus/$name") >"$log" 2>&1 || true
  # The last status line of the fork mode: "#EXECS: cov: C ft: F corp: K exec/s E oom/timeout/crash: a/b/c time: T ..."
  last=$(grep -E '^#[0-9]+: cov:' "$log" | tail -1 || true)
  execs=$(sed -nE 's/^#([0-9]+): .*/\1/p' <<<"$last")
  cov=$(sed -nE 's/^#[0-9]+: cov: ([0-9]+).*/\1/p' <<<"$last")
  corp=$(sed -nE 's/.* corp: ([0-9]+).*/\1/p' <<<"$last")
  faults=$(sed -nE 's|.* oom/timeout/crash: ([0-9]+/[0-9]+/[0-9]+).*|\1|p' <<<"$last")
  found=$(find "$findings" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'oom-*' -o -name 'leak-*' \) | wc -l)
  summary+=("$(printf '%-18s execs %-10s cov %-6s corpus %-6s oom/timeout/crash %-9s files %s' \
    "$name" "${execs:-?}" "${cov:-?}" "${corp:-?}" "${faults:-?}" "$found")")
done
echo
echo "== fuzz summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
echo "findings: build-fuzz/findings/<target>/ (a failed check's reason in failures.log, sanitizer reports in sanitizer.<pid>), logs: build-fuzz/logs/<target>.log"
