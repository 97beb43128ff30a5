// The "MERGRAPH" builder: builds an HNSW graph and an NSG graph over the same points and merges
// every point's two neighbour rows, pruned by the neighbour-selection heuristic, into at most M
// neighbours. The result is flat (no upper levels) and enters at the NSG navigating node and
// the HNSW entry node. The merge ranks candidates by squared L2 distance for either metric.
#pragma once

#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "lumek/builder/builder.h"
#include "lumek/builder/hnsw_builder.h"
#include "lumek/builder/nsg.h"
#include "lumek/graph/graph.h"

namespace lumek {

class MERGRAPH : public Builder {
 public:
  // (distance, id), smallest distance first and, among equal distances, the smaller id first.
  using MinHeap = std::priority_queue<std::pair<float, int>, std::vector<std::pair<float, int>>,
                                      std::greater<std::pair<float, int>>>;

  // Both parts get (dim, metric, M, L). Throws std::invalid_argument when either part refuses
  // them (M below 4, an unknown metric, ...).
  MERGRAPH(int dim, const std::string& metric, int M, int L);
  ~MERGRAPH() override;

  // Refuses what either part would refuse (n of 100 or less, n below L) before any work.
  void Build(float* data, int n) override;
  double MemoryNeed(int n) const override;
  Graph<int> GetGraph() override;

  // Keeps at most `limit` entries of the heap, nearest first, dropping an entry when an
  // already kept one is closer to it (squared L2 over `data`) than the point is. Leaves
  // smaller heaps unchanged.
  void getNeighborsByHeuristic2(MinHeap& heap, int limit, const float* data) const;

 private:
  int n = 0;
  int dim;
  int M;
  int L;
  Graph<int> graph;
  std::unique_ptr<HNSW> hnsw;
  std::unique_ptr<NSG> nsg;
  DistFn l2;
};

}  // namespace lumek
