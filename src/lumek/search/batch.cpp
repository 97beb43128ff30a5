#include "lumek/search/batch.h"

#include <omp.h>

#include <algorithm>
#include <limits>

#include "lumek/common/interrupt.h"
#include "lumek/common/memory.h"
#include "lumek/common/parallel.h"
#include "lumek/search/pool.h"
#include "lumek/search/rerank.h"

namespace lumek {

namespace {

// Zero or a negative count means the OpenMP default.
int threads_for(int num_threads) { return num_threads > 0 ? num_threads : omp_get_max_threads(); }

// Rows one run hands a searcher at most.
constexpr int kMaxRun = 64;

// Loads query row i (when there is one): a batch reads its rows once each, from memory, and a
// long row costs several round trips when its search starts.
void prefetch_row(const QueryRows& q, int64_t i) {
  if (i >= q.n) return;
  const char* row = reinterpret_cast<const char*>(q.row(i));
  const size_t bytes = static_cast<size_t>(q.dim) * sizeof(float);
  for (size_t at = 0; at < bytes; at += 64) prefetch_line(row + at);
}

// Runs walk(i, count, candidates) for every run of count query rows from row i (runs of up to
// `group` rows, fewer where there are too few rows to keep every thread busy) on the given
// threads; each thread owns one candidate buffer of group * width ids, and loads the next run's
// rows while it searches one. Stops early (and throws Interrupted) when asked to.
template <class Walk>
void for_each_run(const QueryRows& q, int width, int num_threads, int group, Walk walk) {
  const int64_t nq = q.n;
  check_thread_count(num_threads);
  const int threads = threads_for(num_threads);
  const int64_t run = std::clamp<int64_t>(nq / threads, 1, std::clamp(group, 1, kMaxRun));
  const int64_t runs = (nq + run - 1) / run;
  Checkpoint checkpoint(nq);
  ParallelErrors errors;
#pragma omp parallel num_threads(threads)
  {
    std::vector<int> candidates;
    errors.run([&] { candidates.resize(static_cast<size_t>(run) * static_cast<size_t>(width)); });
#pragma omp for schedule(dynamic, 1)
    for (int64_t r = 0; r < runs; ++r) {
      if (checkpoint.stop()) continue;
      const int64_t first = r * run, count = std::min(run, nq - first);
      for (int64_t i = first + count; i < first + count + run; ++i) prefetch_row(q, i);
      errors.run([&] { walk(first, static_cast<int>(count), candidates.data()); });
      checkpoint.advance(count);
    }
  }
  errors.rethrow();
  checkpoint.finish();
}

// for_each_run one row at a time: walk(i, candidates).
template <class Walk>
void for_each_query(const QueryRows& q, int width, int num_threads, Walk walk) {
  for_each_run(q, width, num_threads, 1, [&](int64_t i, int, int* candidates) { walk(i, candidates); });
}

// Where the count rows from row i start (count at most kMaxRun).
void run_rows(const QueryRows& q, int64_t i, int count, const float** rows) {
  for (int t = 0; t < count; ++t) rows[t] = q.row(i + t);
}

// The searcher's SearchGroup over the run of count rows from row i.
void search_run(const SearcherBase& searcher, const QueryRows& q, int64_t i, int count, int k, int width,
                int* candidates, float* found) {
  const float* rows[kMaxRun];
  run_rows(q, i, count, rows);
  searcher.SearchGroup(rows, count, k, candidates, found, width);
}

// Re-ranks one query's candidates into ids/dists rows of k entries.
void rerank_row(const int* candidates, const float* query, int k, int dim, const ExactRerank& exact,
                searcher::LPool<float>& pool, int* ids, float* dists) {
  rerank(candidates, query, exact.base, pool, k, exact.rerank_k, dim, exact.dist);
  for (int j = 0; j < k; ++j) {
    // With k = 10 and 7 pool entries, slots 7 to 9 get id -1 and, if requested, an infinite
    // distance.
    const bool filled = j < pool.size;
    ids[j] = filled ? pool.data[j].id : -1;
    if (dists != nullptr) dists[j] = filled ? pool.data[j].dist : std::numeric_limits<float>::infinity();
  }
}

}  // namespace

void batch_search(const SearcherBase& searcher, const QueryRows& q, int k, int width, int num_threads, int* ids) {
  for_each_run(q, width, num_threads, searcher.GroupSize(), [&](int64_t i, int count, int* candidates) {
    search_run(searcher, q, i, count, k, width, candidates, nullptr);
    for (int t = 0; t < count; ++t) std::copy(candidates + t * width, candidates + t * width + k, ids + (i + t) * k);
  });
}

void batch_search_rerank(const SearcherBase& searcher, const QueryRows& q, int k, int width, const ExactRerank& exact,
                         int num_threads, int* ids, float* dists, const uint8_t* allow) {
  for_each_query(q, width, num_threads, [&](int64_t i, int* candidates) {
    thread_local searcher::LPool<float> pool(0);
    if (pool.capacity != k) pool = searcher::LPool<float>(k);
    if (allow == nullptr) {
      searcher.Search(q.row(i), k, candidates, false);
    } else {
      searcher.SearchAllowed(q.row(i), k, candidates, allow);
    }
    rerank_row(candidates, q.row(i), k, q.dim, exact, pool, ids + i * k, dists == nullptr ? nullptr : dists + i * k);
  });
}

void batch_search_ranked(const SearcherBase& searcher, const QueryRows& q, int k, int width, int num_threads, int* ids,
                         float* dists, const uint8_t* allow) {
  // A filtered search runs each query alone (SearchGroup takes no filter).
  const int group = allow == nullptr ? searcher.GroupSize() : 1;
  for_each_run(q, width, num_threads, group, [&](int64_t i, int count, int* candidates) {
    thread_local std::vector<float> found;
    found.resize(static_cast<size_t>(count) * static_cast<size_t>(width));
    if (allow == nullptr) {
      search_run(searcher, q, i, count, k, width, candidates, found.data());
    } else {
      searcher.SearchRanked(q.row(i), k, candidates, found.data(), allow);
    }
    for (int t = 0; t < count; ++t) {
      std::copy(candidates + t * width, candidates + t * width + k, ids + (i + t) * k);
      std::copy(found.begin() + t * width, found.begin() + t * width + k, dists + (i + t) * k);
    }
  });
}

WalkProfile profile_search(const SearcherBase& searcher, const QueryRows& q, int width, bool grouped, bool time_kernel) {
  Checkpoint progress(q.n);
  WalkProfile profile;
  profile.time_kernel = time_kernel;
  const int group = grouped ? std::min(searcher.GroupSize(), kMaxRun) : 1;
  std::vector<int> candidates(static_cast<size_t>(width) * static_cast<size_t>(group));
  for (int64_t i = 0; i < q.n && !progress.stop(); i += group) {
    const int count = static_cast<int>(std::min<int64_t>(group, q.n - i));
    if (grouped) {
      const float* rows[kMaxRun];
      run_rows(q, i, count, rows);
      if (!searcher.ProfileSearchGroup(rows, count, candidates.data(), width, &profile)) break;
    } else if (!searcher.ProfileSearch(q.row(i), candidates.data(), &profile)) {
      break;
    }
    progress.advance(count);
  }
  progress.finish();
  profile.convert_ticks();
  return profile;
}

void trace_batch_search_rerank(const SearcherBase& searcher, const QueryRows& q, int k, int width,
                               const ExactRerank& exact, int num_threads, int* ids,
                               std::vector<std::vector<Trace>>& traces) {
  traces.assign(static_cast<size_t>(q.n), {});
  for_each_query(q, width, num_threads, [&](int64_t i, int* candidates) {
    thread_local searcher::LPool<float> pool(0);
    if (pool.capacity != k) pool = searcher::LPool<float>(k);
    traces[static_cast<size_t>(i)] = searcher.TraceSearch(q.row(i), k, candidates);
    rerank_row(candidates, q.row(i), k, q.dim, exact, pool, ids + i * k, nullptr);
  });
}

}  // namespace lumek
