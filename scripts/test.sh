#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test; then runs the end-to-end and the common components' tests once more against the optimised
# program, whose allocator (mimalloc) the sanitizer build leaves out.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 4)
cmake -S . -B build-test -DCMAKE_BUILD_TYPE=Debug -DTRAVINE_SANITIZE=ON -DTRAVINE_TESTS=ON >/dev/null
cmake --build build-test -j"$jobs"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
(cd build-test && ctest --output-on-failure -j"$((jobs * 2))" --timeout 300)

# Every test once more under ThreadSanitizer (the sanitizer builds leave mimalloc out too). A race stops the process that saw it, be it a test program or the program and roles it
# starts, whose output the tests keep to themselves: so every report goes to a file of its own
# and the stage fails when any is there. One test per core: the instrumented code runs slower.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DTRAVINE_SANITIZE=thread -DTRAVINE_TESTS=ON >/dev/null
cmake --build build-tsan -j"$jobs"
tsan_reports="$PWD/build-tsan/tsan-reports"
# OpenSSL, which is not instrumented, is left out (tests/tsan.supp says why).
tsan_supp="$PWD/tests/tsan.supp"
rm -rf "$tsan_reports" && mkdir -p "$tsan_reports"
tsan_failed=0
(cd build-tsan && TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$tsan_supp:log_path=$tsan_reports/report${TSAN_OPTIONS:+:$TSAN_OPTIONS}" \
  ctest --output-on-failure -j"$jobs" --timeout 300) || tsan_failed=1
if compgen -G "$tsan_reports/report.*" >/dev/null; then
  cat "$tsan_reports"/report.*
  tsan_failed=1
fi
[ "$tsan_failed" -eq 0 ] || { echo "ThreadSanitizer stage failed" >&2; exit 1; }

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTRAVINE_SANITIZE=OFF -DTRAVINE_TESTS=ON >/dev/null
cmake --build build-release -j"$jobs" --target test_e2e test_common
# Only the end-to-end program and the common components' (among them the allocator's upkeep) are
# built there: the others' placeholders are left out.
cd build-release
ctest --output-on-failure -j"$((jobs * 2))" --timeout 300 -E '_NOT_BUILT$'

# Replays every fuzz target's corpus once (the seeds and every input that ever found a fault),
# built with clang's libFuzzer and sanitizers: deterministic, a few seconds once built.
cd ..
source scripts/fuzz-build.sh
replayed=0
failed=0
for source in tests/fuzz/*_fuzz.cpp; do
  name=$(basename "$source" _fuzz.cpp)
  if build-fuzz/tests/fuzz/fuzz_"$name" -runs=0 -timeout=30 -artifact_prefix=build-fuzz/ tests/fuzz/corpus/"$name" \
      >build-fuzz/replay-"$name".log 2>&1; then
    replayed=$((replayed + 1))
  else
    failed=$((failed + 1))
    echo "fuzz replay: fuzz_$name failed on its corpus:" >&2
    tail -40 build-fuzz/replay-"$name".log >&2
  fi
done
if [ "$failed" -ne 0 ]; then
  echo "fuzz replay: $failed target(s) failed on their corpus, $replayed clean" >&2
  exit 1
fi
echo "fuzz replay: the corpora of all $replayed targets replayed cleanly"
