#!/usr/bin/env bash
# Builds the native tests with ThreadSanitizer and runs those whose name contains any of the
# filters (default: every test whose name says it is concurrent). The OpenMP runtime is not
# instrumented, so its barriers look like races: OpenMP loops run on one thread here, and the
# concurrency under test comes from std::thread.
#   bash scripts/tsan.sh [name-filter ...]
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/venv.sh
build=build/tsan
"$venv/bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMEK_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DPython_EXECUTABLE="$PWD/$venv/bin/python" -Dpybind11_DIR="$pybind11_dir" >/dev/null
"$venv/bin/cmake" --build "$build" -j "${LUMEK_BUILD_JOBS:-2}" --target lumek_native_tests

filters=("$@")
if [[ ${#filters[@]} -eq 0 ]]; then filters=(concurrent); fi
# Each test runs once, however many filters it matches.
mapfile -t names < <("$build/lumek_native_tests" --list | while read -r name; do
  for f in "${filters[@]}"; do
    if [[ $name == *"$f"* ]]; then echo "$name"; break; fi
  done
done)
if [[ ${#names[@]} -eq 0 ]]; then
  echo "tsan: no native test matches: ${filters[*]}" >&2
  exit 1
fi
passed=0 failed=0
for name in "${names[@]}"; do
  if OMP_NUM_THREADS=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     "$build/lumek_native_tests" --run "$name"; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "tsan: FAIL $name"
  fi
done
echo "tsan: $passed passed, $failed failed"
[[ $failed -eq 0 ]]
