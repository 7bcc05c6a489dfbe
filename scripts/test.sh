#!/usr/bin/env bash
# Installs the dependencies, then builds and runs the whole test suite:
#   1. normal build: unit tests, namespace tests (root), browser test, end to end
#      then a clang build with thread-safety warnings as errors (compile only)
#   2. ASan+UBSan build: unit and namespace tests
#   3. TSan build: unit and namespace tests, end to end
#   4. clang libFuzzer build: every fuzz target for a bounded time
# Prints one closing line "N passed, N failed" over all phases and exits
# non-zero when anything failed.
set -uo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
out=${TERVANE_TEST_OUT:-$top/build-test}
# Parallel jobs by the processors this run may use (affinity mask, cgroup
# quota), not the machine's: the daemon under test counts them the same way.
source "$top/scripts/usable_cpus.sh"
jobs=$(usable_cpus)
fuzz_seconds=${TERVANE_FUZZ_SECONDS:-30}
# The whole run must fit CI's 90 minutes even on a 2-core machine. A phase
# whose expected cost (about the normal phase's) would overrun this budget is
# skipped with a notice instead of being cut off half-way.
budget=${TERVANE_TEST_BUDGET:-4800}
mkdir -p "$out"

bash "$top/scripts/install-deps.sh" || { echo "dependency installation failed"; exit 1; }

passed=0
failed=0
failures=()

# run_ctest NAME BUILD_DIR CTEST_ARGS...: runs ctest and adds its counts.
run_ctest() {
  local name=$1 dir=$2; shift 2
  local log="$out/$name.ctest.log"
  echo "=== $name: ctest $*"
  (cd "$dir" && ctest --output-on-failure --timeout 900 "$@") 2>&1 | tee "$log" | grep -E '^ *[0-9]+/[0-9]+ Test|tests passed|\*\*\*|Failed|FAILED' || true
  local line
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  if [ -z "$line" ]; then
    if grep -q 'No tests were found' "$log"; then return 0; fi
    failed=$((failed + 1)); failures+=("$name: ctest did not finish")
    return 0
  fi
  local total fail
  total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
  fail=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
  passed=$((passed + total - fail))
  failed=$((failed + fail))
  [ "$fail" -eq 0 ] || failures+=("$name: $fail failed (see $log)")
}

# build NAME DIR OPTIONS...
build() {
  local name=$1 dir=$2; shift 2
  echo "=== build $name"
  local start=$SECONDS
  if ! bash "$top/scripts/build.sh" "$dir" "$@" >"$out/$name.build.log" 2>&1; then
    tail -n 60 "$out/$name.build.log"
    failed=$((failed + 1)); failures+=("build $name failed (see $out/$name.build.log)")
    return 1
  fi
  echo "    built in $((SECONDS - start)) s"
}

phase_start=$SECONDS
if build normal "$out/normal" -DCMAKE_BUILD_TYPE=RelWithDebInfo; then
  run_ctest normal "$out/normal" -j "$jobs" -L unit
  run_ctest normal-netns "$out/normal" -L 'netns|browser|e2e'
fi
normal_cost=$((SECONDS - phase_start))
echo "    normal phase: ${normal_cost} s"

# fits COST: true when a phase of about COST seconds still fits the budget.
fits() {
  if [ $((SECONDS + $1)) -le "$budget" ]; then return 0; fi
  echo "=== skipped: $2 (about $1 s left of the ${budget} s budget would not suffice)"
  return 1
}

# Lock discipline: a clang build where every thread-safety warning is an
# error, so a lock taken in the wrong place fails the run. It only compiles
# (no optimisation, no debug info) and counts as one check.
phase_start=$SECONDS
if CC=clang CXX=clang++ build thread-safety "$out/clang-tsa" -DCMAKE_BUILD_TYPE=Debug \
     -DCMAKE_CXX_FLAGS_DEBUG=-O0 -DTERVANE_BENCH=OFF -DCMAKE_CXX_FLAGS="-Werror=thread-safety"; then
  passed=$((passed + 1))
fi
echo "    thread-safety phase: $((SECONDS - phase_start)) s"

phase_start=$SECONDS
if fits $((normal_cost * 3 / 2)) "ASan/UBSan phase" &&
   build asan "$out/asan" -DCMAKE_BUILD_TYPE=Debug -DTERVANE_SANITIZE=address -DTERVANE_BENCH=OFF; then
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  run_ctest asan "$out/asan" -j "$jobs" -L unit
  run_ctest asan-netns "$out/asan" -L netns
  unset ASAN_OPTIONS UBSAN_OPTIONS
fi
echo "    asan phase: $((SECONDS - phase_start)) s"

phase_start=$SECONDS
if fits $((normal_cost * 3 / 2)) "TSan phase" &&
   build tsan "$out/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVANE_SANITIZE=thread -DTERVANE_BENCH=OFF; then
  # The daemon ends with _exit and leaves the engine running by design, so
  # threads still alive (or unjoined) at exit are not leaks.
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 report_thread_leaks=0"
  run_ctest tsan "$out/tsan" -j "$jobs" -L unit
  run_ctest tsan-netns "$out/tsan" -L 'netns|e2e'
  unset TSAN_OPTIONS
fi
echo "    tsan phase: $((SECONDS - phase_start)) s"

phase_start=$SECONDS
fuzz_targets=$(find "$top/base" "$top/engine" "$top/control" -name '*_fuzz.cc' -printf '%f\n' | sed 's/\.cc$//' | sort | tr '\n' ' ')
if fits $((normal_cost * 2 + 150)) "fuzz phase" &&
   CC=clang CXX=clang++ BUILD_TARGETS="$fuzz_targets" build fuzz "$out/fuzz" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTERVANE_FUZZ=ON -DTERVANE_BENCH=OFF; then
  mapfile -t fuzzers < <(find "$out/fuzz" -type f -name '*_fuzz' -perm -u+x | sort)
  for f in "${fuzzers[@]}"; do
    name=$(basename "$f")
    corpus="$out/fuzz-corpus/$name"; mkdir -p "$corpus"
    echo "=== fuzz $name for ${fuzz_seconds} s"
    if (cd "$out" && "$f" -max_total_time="$fuzz_seconds" -timeout=10 -rss_limit_mb=2048 "$corpus" >"$out/$name.log" 2>&1); then
      passed=$((passed + 1))
    else
      tail -n 40 "$out/$name.log"
      failed=$((failed + 1)); failures+=("fuzz $name found a fault (see $out/$name.log)")
    fi
  done
fi
echo "    fuzz phase: $((SECONDS - phase_start)) s"

echo
for f in "${failures[@]}"; do echo "FAILED: $f"; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
