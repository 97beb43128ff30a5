// The searchers of one instruction-set level, by quantizer level and metric. Hot header: the
// per-level translation units searchers_{generic,avx2,avx512}.cpp include it inside their ISA
// region, after every quantizer header.
#pragma once
#include "lumek/simd/per_level_check.h"

namespace lumek {
inline namespace LUMEK_NS {

// Prints the level's message and returns the searcher; throws UnsupportedType for a level or
// metric it has no searcher for.
std::unique_ptr<SearcherBase> make_searcher(const Graph<int>& graph, Metric metric, int level) {
  if (metric != L2 && metric != IP) {
    throw UnsupportedType("Metric not supported");
  }
  switch (level) {
    case 0:  // float32 codes
      if (metric == L2) {
        log_line("Create FP32 Searcher");
        return std::make_unique<Searcher<FP32Quantizer<L2>>>(graph);
      }
      return std::make_unique<Searcher<FP32Quantizer<IP>>>(graph);
    case 1:  // 8-bit codes per dimension range, float query
      if (metric == L2) {
        log_line("Create SQ8 Searcher");
        return std::make_unique<Searcher<SQ8Quantizer<L2>>>(graph);
      }
      return std::make_unique<Searcher<SQ8Quantizer<IP>>>(graph);
    case 2:  // 4-bit codes, exact float re-ordering of the final pool
      if (metric == L2) {
        log_line("Create SQ4 Searcher");
        return std::make_unique<Searcher<SQ4Quantizer<L2, FP32Quantizer<L2>>>>(graph);
      }
      return std::make_unique<Searcher<SQ4Quantizer<IP, FP32Quantizer<IP>>>>(graph);
    case 3:  // symmetric 8-bit codes, integer distances; announced for both metrics
      log_line("Create SQ8S Searcher");
      if (metric == L2) return std::make_unique<Searcher<SQ8SymmetricQuantizer<L2>>>(graph);
      return std::make_unique<Searcher<SQ8SymmetricQuantizer<IP>>>(graph);
    case 4:  // 4-bit product codes of the neighbours inside each node's block, exact re-ranking
      log_line("Create PQ4FS Searcher");
      if (metric == L2) return std::make_unique<FastScanSearcher<L2>>(graph);
      return std::make_unique<FastScanSearcher<IP>>(graph);
    default:
      throw UnsupportedType("Quantizer type not supported");
  }
}

}  // namespace LUMEK_NS
}  // namespace lumek
