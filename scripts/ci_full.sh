#!/usr/bin/env bash
# The full check, as CI runs it (.ci/run) and as anyone can run it locally. Parts, each timed:
#   1. the test suite (release build)
#   2. the test suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   3. the concurrent native tests under ThreadSanitizer (those whose threads are std::threads;
#      OpenMP's barriers are not instrumented and would read as races)
#   4. a bounded coverage-guided fuzz of graph loading (LUMEK_FUZZ_SECONDS, default 180)
# Every part runs even when an earlier one failed; the run fails if any part failed. The last
# line counts the parts: "ci: N passed, N failed".
set -euo pipefail
cd "$(dirname "$0")/.."

# The fuzz part needs clang with its fuzzer runtime and libomp (Debian packages).
install_fuzz_toolchain() {
  export DEBIAN_FRONTEND=noninteractive
  local apt=(apt-get -y -q -o DPkg::Lock::Timeout=600)
  if ! command -v clang++ >/dev/null; then
    "${apt[@]}" update >/dev/null
    "${apt[@]}" install clang >/dev/null
  fi
  local v
  v="$(clang++ -dumpversion | cut -d. -f1)"
  if ! dpkg -s "libclang-rt-$v-dev" "libomp-$v-dev" >/dev/null 2>&1; then
    "${apt[@]}" update >/dev/null
    "${apt[@]}" install "libclang-rt-$v-dev" "libomp-$v-dev" >/dev/null
  fi
}

fuzz() {
  install_fuzz_toolchain
  bash scripts/fuzz.sh "${LUMEK_FUZZ_SECONDS:-180}"
}

names=() results=() times=()
part() {
  local name="$1"
  shift
  printf '\n==================== %s ====================\n' "$name"
  local start=$SECONDS status=0
  "$@" || status=$?
  local took=$((SECONDS - start))
  names+=("$name") times+=("$took")
  if [[ $status -eq 0 ]]; then results+=(passed); else results+=("FAILED (exit $status)"); fi
  printf -- '---- %s: %s in %dm%02ds\n' "$name" "${results[-1]}" $((took / 60)) $((took % 60))
}

part "test suite" bash scripts/test.sh
part "test suite under ASan+UBSan" bash scripts/test.sh --sanitize
part "ThreadSanitizer: concurrent native tests" bash scripts/tsan.sh concurrent thread_pool
part "fuzz: graph loading" fuzz

printf '\n==================== summary ====================\n'
passed=0 failed=0
for i in "${!names[@]}"; do
  printf '%-45s %-20s %dm%02ds\n' "${names[$i]}" "${results[$i]}" $((times[i] / 60)) $((times[i] % 60))
  if [[ ${results[$i]} == passed ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "ci: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
