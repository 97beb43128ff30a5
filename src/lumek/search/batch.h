// Batch search over many query rows: plain functions over raw arrays, parallel over queries,
// with an explicit thread count, for every front end (the Python classes, C++ callers, tests).
#pragma once

#include <cstdint>
#include <vector>

#include "lumek/simd/distance.h"
#include "lumek/search/searcher_base.h"

namespace lumek {

// Query rows of one dimension, row-major.
struct QueryRows {
  const float* data;
  int64_t n;
  int dim;
  const float* row(int64_t i) const { return data + i * dim; }
};

// The exact re-ranking of a batch: base rows (v at base + v * dim), the distance and
// rerank_k, the candidate count re-scored beyond the first k (see rerank()).
struct ExactRerank {
  const float* base;
  DistFn dist;
  int rerank_k;
};

// ids[i*k .. i*k+k): the first k of query i's walk, -1 where fewer were reached. width is the
// number of ids the searcher writes per query; num_threads 0 uses the OpenMP default.
void batch_search(const SearcherBase& searcher, const QueryRows& q, int k, int width, int num_threads, int* ids);

// batch_search, then each query's candidates re-ranked by exact distance: ids[i*k ..) best first
// and, when dists is not null, their exact distances (+inf where ids hold -1). When allow is not
// null (one byte per node), only nodes with allow[v] != 0 enter the results.
void batch_search_rerank(const SearcherBase& searcher, const QueryRows& q, int k, int width, const ExactRerank& exact,
                         int num_threads, int* ids, float* dists, const uint8_t* allow = nullptr);

// For a searcher that RanksExactly: ids[i*k ..) as the walk ranked them and dists[i*k ..) the
// exact distances it ranked them by (+inf where ids hold -1), with no second pass over the
// vectors. allow as for batch_search_rerank.
void batch_search_ranked(const SearcherBase& searcher, const QueryRows& q, int k, int width, int num_threads, int* ids,
                         float* dists, const uint8_t* allow = nullptr);

// The summed WalkProfile of searching every query row on the calling thread, one after another,
// or grouped, in runs of the searcher's GroupSize() whose walks take turns as a batch search's do,
// for a searcher whose ProfileSearch (ProfileSearchGroup) can say (else the profile counts no
// queries); time_kernel as in WalkProfile.
WalkProfile profile_search(const SearcherBase& searcher, const QueryRows& q, int width, bool grouped = false,
                           bool time_kernel = false);

// batch_search_rerank that also keeps each query's walk trace in traces[i].
void trace_batch_search_rerank(const SearcherBase& searcher, const QueryRows& q, int k, int width,
                               const ExactRerank& exact, int num_threads, int* ids,
                               std::vector<std::vector<Trace>>& traces);

}  // namespace lumek
