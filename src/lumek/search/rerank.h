// Exact re-ranking of a search's candidates against full-precision base vectors.
#pragma once

#include "lumek/common/metric.h"
#include "lumek/simd/distance.h"
#include "lumek/search/pool.h"

namespace lumek {

// The exact distance re-ranking uses for a metric: squared L2, or the negated inner product.
DistFn rerank_distance(Metric metric);

// Fills pool (capacity k, empty) with the best k of the candidates ids[0 .. max(k, rerank_k)),
// best first, ties by smaller id: the first k are scored and sorted, then candidates k ..
// rerank_k-1 enter by binary-search insertion only when strictly closer than the current
// worst. Candidates stop at the first -1 (a slot the search never filled), so the pool may end
// with fewer than k entries. Base vector v starts at base + v * dim (64-bit offsets).
void rerank(const int* ids, const float* query, const float* base, searcher::LPool<float>& pool, int k, int rerank_k,
            int dim, DistFn dist);

}  // namespace lumek
