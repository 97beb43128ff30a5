// The searchers of one instruction-set level, by quantizer level and metric. Hot header: the
// per-level translation units searchers_{generic,avx2,avx512}.cpp include it inside their ISA
// region, after every quantizer header.
#pragma once

namespace lumek {
inline namespace LUMEK_NS {

// Prints the level's message and returns the searcher, or prints why not and returns null.
std::unique_ptr<SearcherBase> make_searcher(const Graph<int>& graph, Metric metric, int level) {
  if (metric != L2 && metric != IP) {
    std::puts("Metric not supported");
    std::fflush(stdout);
    return nullptr;
  }
  switch (level) {
    case 0:  // float32 codes
      if (metric == L2) {
        std::cout << "Create FP32 Searcher" << std::endl;
        return std::make_unique<Searcher<FP32Quantizer<L2>>>(graph);
      }
      return std::make_unique<Searcher<FP32Quantizer<IP>>>(graph);
    default:
      std::puts("Quantizer type not supported");
      std::fflush(stdout);
      return nullptr;
  }
}

}  // namespace LUMEK_NS
}  // namespace lumek
