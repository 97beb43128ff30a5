/*
 * Builds a living index through the factory of the instruction set active at run time, after
 * setting its estimated memory need against what the machine has.
 */
#include <memory>
#include <string>

#include "lumek/common/check.h"
#include "lumek/common/metric.h"
#include "lumek/common/system_memory.h"
#include "lumek/search/living_index.h"
#include "lumek/search/search_checks.h"
#include "lumek/simd/isa.h"

namespace lumek {

// The signature is repeated here by hand and has to match each level's definition: a changed
// parameter type there declares a different overload, which shows up only when linking.
#define LUMEK_DECLARE_LIVING(ns)                                                                             \
  namespace ns {                                                                                            \
  std::unique_ptr<LivingIndex> make_living_index(const Graph<int>&, const float*, int, int, const int64_t*, \
                                                 Metric, int, int);                                         \
  }
LUMEK_DECLARE_LIVING(generic)
LUMEK_DECLARE_LIVING(avx2)
LUMEK_DECLARE_LIVING(avx512)
#undef LUMEK_DECLARE_LIVING

std::unique_ptr<LivingIndex> create_living_index(const Graph<int>& graph, const float* data, int n, int dim,
                                                 const int64_t* labels, const std::string& metric, int level,
                                                 int build_width) {
  const Metric m = metric_from_name(metric);
  // The graph's rows and the level's codes, as a searcher holds them, beside its own copy of the
  // vectors and each slot's bookkeeping (levels it has no index for are refused below).
  if (level >= 0 && level <= 3) {
    // Computed in double because the product outgrows an int: 1,000,000 vectors of dimension 768
    // take 3072 bytes each, about 3.07e9 bytes before the bookkeeping.
    const double own = static_cast<double>(n) * (static_cast<double>(dim) * sizeof(float) + LivingIndex::kSlotBookkeeping);
    // Done ahead of the switch, so the estimate is checked before a factory starts allocating.
    check_fits_in_memory(searcher_memory_need(graph, n, dim, level) + own,
                         format("a living index of %d vectors of dimension %d", n, dim).c_str());
  }
  switch (active_isa()) {
    case Isa::AVX512: return avx512::make_living_index(graph, data, n, dim, labels, m, level, build_width);
    case Isa::AVX2: return avx2::make_living_index(graph, data, n, dim, labels, m, level, build_width);
    // Any Isa value without a case above lands here, so a new level needs both a declaration and a
    // case.
    default: return generic::make_living_index(graph, data, n, dim, labels, m, level, build_width);
  }
}

}  // namespace lumek
