#!/usr/bin/env bash
# Builds the native tests with ThreadSanitizer and runs those whose name contains the filter
# (default: the concurrent tests of the hierarchical index). The OpenMP runtime is not
# instrumented, so its barriers look like races: OpenMP loops run on one thread here, and the
# concurrency under test comes from std::thread.
#   bash scripts/tsan.sh [name-filter]
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/tsan
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMEK_BUILD_TESTS=ON \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -fno-omit-frame-pointer" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -Dpybind11_DIR="$(python3 -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build" -j 2 --target lumek_native_tests
OMP_NUM_THREADS=1 TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" "$build/lumek_native_tests" "${1:-hnsw_concurrent}"
