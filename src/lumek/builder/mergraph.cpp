#include "lumek/builder/mergraph.h"

#include <algorithm>
#include <cstdio>

#include "lumek/common/check.h"
#include "lumek/common/parallel.h"
#include "lumek/quant/distance.h"

namespace lumek {

MERGRAPH::MERGRAPH(int dim_, const std::string& metric, int M_, int L_)
    : dim(dim_),
      M(M_),
      L(L_),
      hnsw(std::make_unique<HNSW>(dim_, metric, M_, L_)),
      nsg(std::make_unique<NSG>(dim_, metric, M_, L_)),
      l2(kernels().l2) {}

MERGRAPH::~MERGRAPH() = default;

void MERGRAPH::getNeighborsByHeuristic2(MinHeap& heap, int limit, const float* data) const {
  if (heap.size() < static_cast<size_t>(limit)) return;
  // Nearest first; among equal distances the larger id first.
  std::vector<std::pair<float, int>> closest;
  closest.reserve(heap.size());
  while (!heap.empty()) {
    closest.emplace_back(-heap.top().first, heap.top().second);
    heap.pop();
  }
  std::make_heap(closest.begin(), closest.end());
  std::vector<std::pair<float, int>> kept;
  kept.reserve(static_cast<size_t>(limit));
  const size_t stride = static_cast<size_t>(dim);
  while (!closest.empty() && kept.size() < static_cast<size_t>(limit)) {
    std::pop_heap(closest.begin(), closest.end());
    const std::pair<float, int> cur = closest.back();
    closest.pop_back();
    const float* vec = data + static_cast<size_t>(cur.second) * stride;
    bool keep = true;
    for (const auto& k : kept) {
      if (l2(data + static_cast<size_t>(k.second) * stride, vec, dim) < -cur.first) {
        keep = false;
        break;
      }
    }
    if (keep) kept.push_back(cur);
  }
  for (const auto& k : kept) heap.emplace(-k.first, k.second);
}

void MERGRAPH::Build(float* data, int n_) {
  // Both parts' input limits, before either part starts.
  nsg->CheckInput(n_);
  hnsw->CheckInput(n_);
  check(data != nullptr, "MERGRAPH got no data for %d points", n_);
  n = n_;

  hnsw->Build(data, n);
  nsg->Build(data, n);
  const Graph<int>& hg = hnsw->result();
  const Graph<int>& ng = nsg->result_graph;

  Graph<int> merged(n, 2 * M);
  std::printf("!!!Execute getNeighborsByHeuristic!!!\n");
  std::fflush(stdout);

  const size_t stride = static_cast<size_t>(dim);
  const int nsg_width = std::min(M, ng.K);
  ParallelErrors errors;
#pragma omp parallel
  {
    // The candidate union of one point, kept as a sorted vector without duplicates (an
    // ordered set); reused by the thread from point to point.
    std::vector<int> candidates;
#pragma omp for schedule(dynamic, 1)
    for (int i = 0; i < n; ++i) {
      errors.run([&] {
        candidates.assign(hg.row(i), hg.row(i) + hg.K);
        candidates.insert(candidates.end(), ng.row(i), ng.row(i) + nsg_width);
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        MinHeap heap;
        const float* point = data + static_cast<size_t>(i) * stride;
        for (const int id : candidates)
          if (id != -1) heap.emplace(l2(point, data + static_cast<size_t>(id) * stride, dim), id);
        getNeighborsByHeuristic2(heap, M, data);
        int* row = merged.row(i);
        for (int slot = 0; !heap.empty(); ++slot) {
          row[slot] = heap.top().second;
          heap.pop();
        }
      });
    }
  }
  errors.rethrow();

  merged.eps = ng.eps;
  const int hnsw_entry = hg.layers->ep;
  if (std::find(merged.eps.begin(), merged.eps.end(), hnsw_entry) == merged.eps.end()) merged.eps.push_back(hnsw_entry);
  graph = std::move(merged);

  std::printf("eps: \n");
  for (const int ep : graph.eps) std::printf("%d ", ep);
  std::printf("\n");
  std::fflush(stdout);
}

Graph<int> MERGRAPH::GetGraph() { return Graph<int>(graph); }

}  // namespace lumek
