/*
 * Finds the fastest prefetch settings for a searcher by timing its real searches. The tuner writes
 * a pair through po and pl, which the searches then read, runs the whole sample batch and keeps
 * the quickest pair. The knobs change only between batches, when no worker is searching, so the
 * threads share them without locking.
 */
#include "lumek/search/prefetch_tuning.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "lumek/common/log.h"
#include "lumek/common/parallel.h"

namespace lumek {

namespace {

constexpr int kSampleK = 10;  // results asked of each sample query

}  // namespace

void run_sample_batch(const PrefetchTuning& t, int num_threads) {
  ParallelErrors errors;
#pragma omp parallel num_threads(num_threads)
  {
    std::vector<int> scratch;
    // Each thread owns a buffer for the max(k, ef) ids a search writes. The allocation goes
    // through errors.run because an exception must not leave an OpenMP region.
    errors.run([&] { scratch.resize(static_cast<size_t>(std::max(t.ef, kSampleK))); });
#pragma omp for schedule(dynamic, 1)
    for (int j = 0; j < t.sample_count; ++j)
      errors.run([&] { t.searcher->Search(t.samples + static_cast<int64_t>(j) * t.dim, kSampleK, scratch.data(), false); });
  }
  errors.rethrow();
}

namespace {

uint64_t timed_batch(const PrefetchTuning& t, int num_threads) {
  const auto start = std::chrono::steady_clock::now();
  run_sample_batch(t, num_threads);
  const auto stop = std::chrono::steady_clock::now();
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(stop - start).count());
}

}  // namespace

void tune_prefetch(const PrefetchTuning& t, int num_threads) {
  check_thread_count(num_threads);
  if (num_threads == 0) num_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int max_po = std::min(t.graph_k, 10);
  // Rounds up to whole 64-byte lines: 100 bytes give (100 + 63) / 64 = 2.
  const int max_pl = std::min(static_cast<int>((static_cast<uint64_t>(t.code_size) + 63) / 64), 5);

  log_line("=============Start optimization=============");
  run_sample_batch(t, num_threads);  // warms the caches and the thread team

  uint64_t best = std::numeric_limits<uint64_t>::max();
  int best_po = 0, best_pl = 0;
  for (int po = 1; po <= max_po; ++po) {
    for (int pl = 1; pl <= max_pl; ++pl) {
      *t.po = po;
      *t.pl = pl;
      const uint64_t elapsed = timed_batch(t, num_threads);
      // Strictly less, so on a tie the pair tried earlier stays.
      if (elapsed < best) {
        best = elapsed;
        best_po = po;
        best_pl = pl;
      }
    }
  }
  *t.po = 1;
  *t.pl = 1;
  const uint64_t baseline = timed_batch(t, num_threads);
  // A baseline of 120 against a best of 100 gives 20%.
  const double gain = (static_cast<double>(baseline) / static_cast<double>(best) - 1.0) * 100.0;
  log_line("settint best po = %d, best pl = %d\ngaining %.2f%% performance improvement\n"
           "=============Done optimization=============",
           best_po, best_pl, gain);
  *t.po = best_po;
  *t.pl = best_pl;
}

}  // namespace lumek
