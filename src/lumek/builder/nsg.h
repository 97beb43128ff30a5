// The navigating-spreading-out graph builder: prunes NN-descent's kNN graph around a navigating
// node near the centroid into rows of at most R out-edges, adds reverse edges, and attaches
// every node the navigating node cannot reach.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "lumek/builder/builder.h"
#include "lumek/builder/compact_vectors.h"
#include "lumek/builder/nndescent.h"
#include "lumek/builder/occlusion_prune.h"
#include "lumek/simd/distance.h"

namespace lumek {

// A pruned-graph slot: id -1 marks an empty slot. Ordered by distance alone (not by id as well,
// like the search's candidates), since the order std::sort leaves equal distances in shapes the
// graphs this builder has always made.
struct Node {
  int id = 0;
  float dist = 0.0f;

  Node() = default;
  Node(int i, float d) : id(i), dist(d) {}
  bool operator<(const Node& other) const { return dist < other.dist; }
};

// n flags in 64-bit words. Kept apart from the search's lazily zeroed Bitset because NSG reuses
// one set per thread across a whole phase and clears it by unsetting the ids it touched.
class NodeFlags {
 public:
  explicit NodeFlags(size_t n = 0) : words_((n + 63) / 64, 0) {}
  bool test(int i) const { return (words_[static_cast<size_t>(i) >> 6] >> (i & 63)) & 1u; }
  void set(int i) { words_[static_cast<size_t>(i) >> 6] |= uint64_t{1} << (i & 63); }
  void unset(int i) { words_[static_cast<size_t>(i) >> 6] &= ~(uint64_t{1} << (i & 63)); }
  void clear() { std::fill(words_.begin(), words_.end(), 0); }

 private:
  std::vector<uint64_t> words_;
};

class NSG : public Builder {
 public:
  int dim = 0;
  std::string metric;
  int R = 0;  // maximum out-degree
  int L = 0;  // search pool size
  int C = 0;  // pruning window
  int n = 0;
  float* data = nullptr;
  int ep = 0;  // navigating node
  Graph<int> result_graph;
  std::mt19937 engine;  // kept across builds
  DistFn distance = nullptr;
  DistGatherFn distance_gather = nullptr;  // the same kernel over a batch of vectors
  int nnd_K = 64;
  int nnd_S = 10;
  int nnd_R = 100;
  int nnd_iterations = 10;

  // R = M, C = M + 100. Throws std::invalid_argument for dim, M or L below 1, or a metric other
  // than "L2" or "IP".
  NSG(int dim, const std::string& metric, int M, int L);

  // Refuses n < L and inputs NN-descent cannot sample before any work.
  void Build(float* data, int n) override;
  // The refusals of Build, for a caller that must check before other work.
  void CheckInput(int n) const;
  double MemoryNeed(int n) const override;
  // result_graph with eps = [navigating node].
  Graph<int> GetGraph() override;

  // Best-first search for `query` over `graph` from `start` with a pool of P entries; `result`
  // gets P + 1 slots, the first P sorted nearest-first. With Collect, every evaluated node is
  // appended to `fullset`. `visited` must come cleared; needs n >= P. A query that is point
  // `query_id` of the data (-1 for any other vector) is scored from the byte copy when there is one.
  template <bool Collect>
  void search_on_graph(const float* query, const Graph<int>& graph, NodeFlags& visited, int start, int P,
                       std::vector<Neighbor>& result, std::vector<Node>& fullset, int query_id = -1) const;

  // Pruning and reverse-edge phases: fills every row of `pruned` (n x R) from the kNN graph.
  void link(const Graph<int>& knn, Graph<Node>& pruned);

  // Depth-first marking over result_graph from root; returns the updated count of marked
  // nodes. Each newly marked node records the row slot it was reached through.
  int dfs(NodeFlags& flags, int root, int count);

  // Attaches every node that ep cannot reach, keeping every row at most R wide.
  void repair_connectivity();

  // Inserts `nn` into the sorted pool[0..P) (one spare slot at P); returns its position, or
  // P + 1 when the id is already there.
  static int InsertIntoPool(Neighbor* pool, int P, const Neighbor& nn);

 private:
  // Reached-through-tree bookkeeping of dfs: the row and slot each marked node was found in
  // (-1 for a root).
  std::vector<int> tree_parent_;
  std::vector<int> tree_slot_;
  std::vector<int> marked_;  // nodes in the order dfs marked them

  // Byte copy of the data while a build runs, when its values are all exact bytes: distances
  // between points are then computed from it (the same values wherever the float sums are exact,
  // otherwise the correctly rounded ones), a quarter of the memory traffic.
  CompactVectors compact_;

  float dist(int64_t a, int64_t b) const {
    if (compact_.active()) {
      const int qa = static_cast<int>(a), vb = static_cast<int>(b);
      float d;
      compact_.tile(&qa, 1, &vb, 1, &d);
      return d;
    }
    return distance(data + a * dim, data + b * dim, dim);
  }
  // Distances from point a to points ids[0..count) into out.
  void dist_many(int a, const int* ids, size_t count, std::vector<const float*>& vectors, float* out) const;
  // A pruning thread's buffers, reused from row to row.
  struct PruneBuffers {
    PruneScratch prune;
    std::vector<const float*> vectors;
    std::vector<Node> order;  // fullset reordered by sort_front
  };
  // Keeps list[start], then every later entry below position `window` that is neither `self`
  // nor occluded by a kept entry, until R are kept.
  void occlusion_select(const std::vector<Node>& list, size_t start, size_t window, int self,
                        std::vector<Node>& kept, PruneBuffers& buffers) const;
  // Points a non-tree out-edge of a reached node at the unreached node j, preferring the
  // nearest candidates (sorted `near`) and the edge's longest slot; returns that node.
  int redirect_edge(int j, const std::vector<Node>& near, const NodeFlags& reached, const std::vector<int>& degree);
};

}  // namespace lumek
