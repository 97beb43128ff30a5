// The "HNSW" builder: inserts every point into a hierarchical index in parallel and flattens
// it into a graph whose rows are the level-0 links and whose upper levels and entry node go
// into the graph's UpperLayers record. The flattened graph speaks labels (point numbers).
#pragma once

#include <memory>
#include <string>

#include "lumek/builder/builder.h"
#include "lumek/builder/hnsw/hierarchical_nsw.h"
#include "lumek/builder/hnsw/space.h"
#include "lumek/graph/graph.h"

namespace lumek {

// The index as a graph in labels: row i holds the level-0 links of the element labelled i, and
// the UpperLayers record its upper-level links (M slots per level) and the entry's label. The
// labels must be 0 .. inserted - 1 and no insertion may be running.
Graph<int> flatten_hierarchy(const hnswlib::HierarchicalNSW<float>& index);

class HNSW : public Builder {
 public:
  // The index gets M / 2 links per upper level (2 * (M / 2) on level 0) and a construction
  // pool of max(L, M / 2). Throws std::invalid_argument for an unknown metric, dim < 1,
  // M outside [4, 65535] or L < 1.
  HNSW(int dim, const std::string& metric, int M, int L);
  ~HNSW() override;

  // Throws std::invalid_argument for n < 1 before any work.
  void Build(float* data, int n) override;
  // The refusals of Build, for a caller that must check before other work.
  void CheckInput(int n) const;
  double MemoryNeed(int n) const override;
  Graph<int> GetGraph() override;

  // The graph of the last Build, without copying it.
  const Graph<int>& result() const { return graph; }

 private:
  int n = 0;
  int dim;
  int M;
  int build_pool;
  std::unique_ptr<hnswlib::SpaceInterface<float>> space;
  Graph<int> graph;
};

}  // namespace lumek
