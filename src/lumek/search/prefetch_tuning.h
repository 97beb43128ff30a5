// Prefetch tuning: times the searcher's own search on its sample queries for every candidate
// (po, pl) pair and keeps the fastest. Plain code: the OpenMP regions live here, outside the
// per-instruction-set translation units, and call the searcher through its interface.
#pragma once

#include <cstdint>

#include "lumek/search/searcher_base.h"

namespace lumek {

// The searcher's tuning inputs and the two knobs the tuner sets between batches.
struct PrefetchTuning {
  const SearcherBase* searcher;
  const float* samples;   // sample_count queries of dim floats
  int sample_count;
  int dim;
  int ef;                 // the searcher's Width(): a search writes max(k, ef) ids
  int graph_k;            // row width: po runs 1 .. min(K, 10)
  int64_t code_size;      // bytes per code: pl runs 1 .. min(ceil(code_size / 64), 5)
  int* po;
  int* pl;
};

// Prints the start line, times every pair, prints the chosen pair and its gain over (1, 1), and
// leaves the best pair in *po and *pl. num_threads 0 means the hardware concurrency; a count
// check_thread_count refuses throws std::invalid_argument before anything runs.
void tune_prefetch(const PrefetchTuning& t, int num_threads);

// One sample batch: Search on every sample query, one query per OpenMP iteration (dynamic,
// chunk 1) on num_threads threads; the ids are discarded.
void run_sample_batch(const PrefetchTuning& t, int num_threads);

}  // namespace lumek
