#!/usr/bin/env bash
# The full check, as CI runs it (.ci/run) and as anyone can run it locally. Parts, each timed:
#   1. the test suite (release build)
#   2. the test suite under AddressSanitizer + UndefinedBehaviorSanitizer
#   3. the concurrent native tests under ThreadSanitizer (those whose threads are std::threads;
#      OpenMP's barriers are not instrumented and would read as races)
#   4. a bounded coverage-guided fuzz of graph loading (LUMEK_FUZZ_SECONDS, default 180)
# Parts 3 and 4 run beside part 2.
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

# The sanitized suite keeps about one core busy, so the ThreadSanitizer and fuzz parts build (on
# one core) and run beside it; their output follows once both are done.
side_dir="$(mktemp -d)"
(
  names=() results=() times=()
  export LUMEK_BUILD_JOBS=1
  part "ThreadSanitizer: concurrent native tests" bash scripts/tsan.sh concurrent thread_pool
  part "fuzz: graph loading" fuzz
  for i in "${!names[@]}"; do printf '%s\t%s\t%s\n' "${names[$i]}" "${results[$i]}" "${times[$i]}"; done >"$side_dir/parts"
) >"$side_dir/log" 2>&1 &
side=$!
part "test suite under ASan+UBSan" bash scripts/test.sh --sanitize
wait "$side" || true
cat "$side_dir/log"
if [[ -s $side_dir/parts ]]; then
  while IFS=$'\t' read -r name result took; do
    names+=("$name") results+=("$result") times+=("$took")
  done <"$side_dir/parts"
else
  names+=("ThreadSanitizer and fuzz") results+=("FAILED (no result)") times+=(0)
fi
rm -rf "$side_dir"

printf '\n==================== summary ====================\n'
passed=0 failed=0
for i in "${!names[@]}"; do
  printf '%-45s %-20s %dm%02ds\n' "${names[$i]}" "${results[$i]}" $((times[i] / 60)) $((times[i] % 60))
  if [[ ${results[$i]} == passed ]]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "ci: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
