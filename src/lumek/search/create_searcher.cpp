/*
 * Parses the metric name and has the make_searcher of the namespace matching active_isa() build
 * the searcher, returned through the common SearcherBase interface.
 */
#include <memory>
#include <string>

#include "lumek/common/metric.h"
#include "lumek/simd/isa.h"
#include "lumek/search/searcher_base.h"

namespace lumek {

namespace generic { std::unique_ptr<SearcherBase> make_searcher(const Graph<int>&, Metric, int); }
namespace avx2 { std::unique_ptr<SearcherBase> make_searcher(const Graph<int>&, Metric, int); }
namespace avx512 { std::unique_ptr<SearcherBase> make_searcher(const Graph<int>&, Metric, int); }

std::unique_ptr<SearcherBase> create_searcher(const Graph<int>& graph, const std::string& metric, int level) {
  const Metric m = metric_from_name(metric);
  switch (active_isa()) {
    case Isa::AVX512: return avx512::make_searcher(graph, m, level);
    case Isa::AVX2: return avx2::make_searcher(graph, m, level);
    // Falling back here means that an Isa value without a case never leaves the function without a
    // return value.
    default: return generic::make_searcher(graph, m, level);
  }
}

}  // namespace lumek
