#include "lumek/builder/mergraph.h"

#include <algorithm>
#include <cstdio>

#include "lumek/builder/connectivity.h"
#include "lumek/builder/occlusion_prune.h"
#include "lumek/common/candidate.h"
#include "lumek/common/check.h"
#include "lumek/common/log.h"
#include "lumek/common/parallel.h"
#include "lumek/common/system_memory.h"
#include "lumek/simd/distance.h"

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
  std::vector<Candidate<float>> closest;
  closest.reserve(heap.size());
  while (!heap.empty()) {
    closest.push_back(Candidate<float>{heap.top().second, heap.top().first});
    heap.pop();
  }
  std::sort(closest.begin(), closest.end(), [](const Candidate<float>& a, const Candidate<float>& b) {
    return a.dist < b.dist || (a.dist == b.dist && a.id > b.id);
  });
  std::vector<Candidate<float>> kept;
  const size_t stride = static_cast<size_t>(dim);
  occlusion_prune(closest.data(), closest.size(), static_cast<size_t>(limit), -1,
                  [&](int a, int b) { return l2(data + static_cast<size_t>(a) * stride, data + static_cast<size_t>(b) * stride, dim); },
                  ZeroDistanceTwin{}, kept);
  for (const auto& k : kept) heap.emplace(k.dist, k.id);
}

double MERGRAPH::MemoryNeed(int n_) const {
  // The HNSW index stays while NSG builds; the merged rows of 2M ids come last.
  return hnsw->MemoryNeed(n_) + nsg->MemoryNeed(n_) + static_cast<double>(n_) * 2.0 * M * sizeof(int);
}

void MERGRAPH::Build(float* data, int n_) {
  // Both parts' input limits, before either part starts.
  nsg->CheckInput(n_);
  hnsw->CheckInput(n_);
  check_fits_in_memory(MemoryNeed(n_), format("MERGRAPH with M = %d over %d points", M, n_).c_str());
  check(data != nullptr, "MERGRAPH got no data for %d points", n_);
  n = n_;

  hnsw->Build(data, n);
  nsg->Build(data, n);
  const Graph<int>& hg = hnsw->result();
  const Graph<int>& ng = nsg->result_graph;

  Graph<int> merged(n, 2 * M);
  log_line("!!!Execute getNeighborsByHeuristic!!!");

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
  // Rows hold at most M of their 2M slots, so a node the merge left without an in-edge always
  // finds a host.
  attach_unreachable(merged, merged.eps, [&](int a, int b) {
    return l2(data + static_cast<size_t>(a) * stride, data + static_cast<size_t>(b) * stride, dim);
  });
  graph = std::move(merged);

  std::string eps;
  for (const int ep : graph.eps) eps += std::to_string(ep) + " ";
  log_line("eps: \n%s", eps.c_str());
}

Graph<int> MERGRAPH::GetGraph() { return Graph<int>(graph); }

}  // namespace lumek
