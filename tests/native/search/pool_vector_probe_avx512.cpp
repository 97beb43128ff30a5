// Compiles the pool probe with LUMEK_ISA 2, set before the includes because the probe's merge
// branch depends on it.
#define LUMEK_ISA 2
#include "lumek/search/search_deps.h"
#include "lumek/simd/isa_begin.h"
#include "lumek/search/pool_vector-inl.h"
#include "pool_vector_probe.h"
#include "lumek/simd/isa_end.h"

// Out-of-line entry for the test, outside the per-level namespace.
bool pool_vector_probe_avx512(bool merge, lumek::searcher::LinearPool<float>& pool, const int* ids, const float* dists, int k,
                          uint32_t* kept) {
  // True in both modes at this level; kept stays unwritten unless merge is set.
  return lumek::avx512::pool_vector_probe(merge, pool, ids, dists, k, kept);
}
