#!/usr/bin/env bash
# Coverage-guided fuzzing of graph-file loading (and of searching what loads) with libFuzzer,
# under AddressSanitizer and UndefinedBehaviorSanitizer. Needs clang with its fuzzer runtime and
# libomp (Debian: apt-get install clang libclang-rt-14-dev libomp-14-dev).
#   bash scripts/fuzz.sh [seconds]     default 180; any length works, e.g. 3600 for an hour
# Seeds are valid files of every shape (tests/fuzz/make_seeds.py); inputs that reach new code
# accumulate in build/fuzz/corpus across runs. Every file in tests/fuzz/regressions is replayed
# first. A crashing input is copied into tests/fuzz/regressions (commit it with the fix) and the
# script exits non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-180}"
[[ $seconds =~ ^[0-9]+$ && $seconds -gt 0 ]] || { echo "fuzz: seconds must be a positive integer, got '$seconds'" >&2; exit 2; }
command -v clang++ >/dev/null || { echo "fuzz: clang++ not found (apt-get install clang libclang-rt-14-dev libomp-14-dev)" >&2; exit 2; }

source scripts/venv.sh
build=build/fuzz
"$venv/bin/cmake" -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DLUMEK_SANITIZE=ON -DLUMEK_BUILD_FUZZ=ON \
  -DPython_EXECUTABLE="$PWD/$venv/bin/python" -Dpybind11_DIR="$pybind11_dir" >/dev/null
"$venv/bin/cmake" --build "$build" -j "${LUMEK_BUILD_JOBS:-2}" --target fuzz_graph_load

rm -rf "$build/seeds" "$build/artifacts"
mkdir -p "$build/corpus" "$build/artifacts" tests/fuzz/regressions
"$venv/bin/python" tests/fuzz/make_seeds.py "$build/seeds"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export OMP_NUM_THREADS=1
status=0
# New coverage goes to the first directory; the others are read only.
"$build/fuzz_graph_load" -max_total_time="$seconds" -max_len=16384 -timeout=20 -rss_limit_mb=4096 \
  -artifact_prefix="$build/artifacts/" -print_final_stats=1 \
  "$build/corpus" "$build/seeds" tests/fuzz/regressions 2>"$build/fuzz.log" || status=$?
grep -E '^(INFO: seed corpus|#[0-9]+ +(INITED|DONE)|Done [0-9]+ runs|stat::number_of_executed_units|stat::new_units_added)' \
  "$build/fuzz.log" || true

crashes=("$build"/artifacts/*)
if [[ $status -ne 0 || -e ${crashes[0]} ]]; then
  tail -n 60 "$build/fuzz.log"
  for f in "${crashes[@]}"; do
    [[ -e $f ]] || continue
    cp "$f" tests/fuzz/regressions/
    echo "fuzz: saved the failing input as tests/fuzz/regressions/$(basename "$f")"
  done
  echo "fuzz: 0 passed, 1 failed"
  exit 1
fi
echo "fuzz: $seconds s without a crash"
