#!/usr/bin/env bash
# Builds the module and the native tests, then runs the whole test suite.
#   bash scripts/test.sh            release build
#   bash scripts/test.sh --sanitize AddressSanitizer + UndefinedBehaviorSanitizer build
# LUMEK_BUILD_JOBS sets the parallel build jobs (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=release
if [[ "${1:-}" == "--sanitize" ]]; then mode=sanitize; shift; fi

source scripts/venv.sh

build="build/test-$mode"
cmake_args=(-S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DLUMEK_BUILD_TESTS=ON
            -DPython_EXECUTABLE="$PWD/$venv/bin/python"
            -Dpybind11_DIR="$pybind11_dir")
if [[ $mode == sanitize ]]; then cmake_args+=(-DLUMEK_SANITIZE=ON); fi
"$venv/bin/cmake" "${cmake_args[@]}" >/dev/null
"$venv/bin/cmake" --build "$build" -j "${LUMEK_BUILD_JOBS:-2}"

export PYTHONPATH="$PWD/$build:$PWD/python${PYTHONPATH:+:$PYTHONPATH}"
export LUMEK_NATIVE_TESTS="$PWD/$build/lumek_native_tests"
if [[ $mode == sanitize ]]; then
  export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:allocator_may_return_null=1:suppressions=$PWD/scripts/asan_suppressions.txt"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
fi
# With no arguments pytest runs its configured test paths (tests/); arguments narrow the run.
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@"
