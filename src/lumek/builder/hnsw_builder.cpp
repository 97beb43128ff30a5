#include "lumek/builder/hnsw_builder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>

#include "lumek/builder/connectivity.h"
#include "lumek/common/check.h"
#include "lumek/common/interrupt.h"
#include "lumek/common/log.h"
#include "lumek/common/metric.h"
#include "lumek/common/parallel.h"
#include "lumek/common/system_memory.h"
#include "lumek/common/timer.h"

namespace lumek {

namespace {

std::unique_ptr<hnswlib::SpaceInterface<float>> make_space(int dim, Metric metric) {
  if (metric == IP) return std::make_unique<hnswlib::InnerProductSpace>(static_cast<size_t>(dim));
  return std::make_unique<hnswlib::L2Space>(static_cast<size_t>(dim));
}

// Index parameters are checked before any member is built from them.
int checked_index_m(int M) {
  check(M >= 4 && M <= 65535, "HNSW needs M in [4, 65535] (the index uses M // 2 >= 2 links per level), got M = %d",
        M);
  return M / 2;
}

}  // namespace

HNSW::HNSW(int dim_, const std::string& metric, int M_, int L) : dim(dim_), M(checked_index_m(M_)), build_pool(L) {
  check(dim_ > 0, "HNSW needs dim >= 1, got %d", dim_);
  check(L >= 1, "HNSW needs L >= 1 (the construction pool size), got L = %d", L);
  space = make_space(dim_, metric_from_name(metric));
}

HNSW::~HNSW() = default;

void HNSW::CheckInput(int n_) const {
  check(n_ >= 1, "HNSW needs at least one point, got n = %d", n_);
  check_fits_in_memory(MemoryNeed(n_), format("HNSW with %d level-0 links per point over %d points", 2 * M, n_).c_str());
}

double HNSW::MemoryNeed(int n_) const {
  // Each element's block: 2M level-0 links, their count and the label (the vectors are read from
  // the caller's data); then the flattened rows of 2M ids.
  const double block = 2.0 * M * sizeof(int) + sizeof(int) + 8.0;
  return static_cast<double>(n_) * (block + 2.0 * M * sizeof(int));
}

void HNSW::Build(float* data, int n_) {
  CheckInput(n_);
  check(data != nullptr, "HNSW got no data for %d points", n_);
  n = n_;
  graph = Graph<int>();
  // A construction pool can never hold more than the n points: a larger L builds exactly as
  // L = n does, without reserving for the larger value. The index reads the caller's vectors
  // and lives only until it is flattened.
  auto index = std::make_unique<hnswlib::HierarchicalNSW<float>>(
      space.get(), static_cast<size_t>(n), static_cast<size_t>(M), static_cast<size_t>(std::min(build_pool, n)), data);
  hnswlib::HierarchicalNSW<float>& hnsw = *index;
  WallTimer timer;
  {
    std::lock_guard<std::mutex> lock(hnsw.labelLock(0));
    hnsw.addPoint(data, 0, -1);
  }

  std::atomic<int> done{0};
  ParallelErrors errors;
  Checkpoint checkpoint(n - 1);  // every point after the first
  const size_t stride = static_cast<size_t>(dim);
#pragma omp parallel for schedule(dynamic, 1)
  for (int i = 1; i < n; ++i) {
    if (checkpoint.stop()) continue;
    checkpoint.advance();
    errors.run([&] {
      {
        std::lock_guard<std::mutex> lock(hnsw.labelLock(static_cast<size_t>(i)));
        hnsw.addPoint(data + static_cast<size_t>(i) * stride, static_cast<size_t>(i), -1);
      }
      const int count = done.fetch_add(1) + 1;
      if (count % 10000 == 0) {
        log_line("HNSW building progress: [%d/%d]", count, n);
      }
    });
  }
  errors.rethrow();
  checkpoint.finish();
  log_line("HNSW building cost: %.2lfs", timer.seconds());

  graph = flatten_hierarchy(hnsw);
  index.reset();
  // The base layer's rows were pruned with reverse links; a node that lost every in-edge there
  // is linked again from a reached neighbour with room.
  const std::vector<int> entry{graph.layers->ep};
  attach_unreachable(graph, entry, [&](int a, int b) {
    return space->get_dist_func()(data + static_cast<size_t>(a) * stride, data + static_cast<size_t>(b) * stride,
                                  space->get_dist_func_param());
  });
}

Graph<int> flatten_hierarchy(const hnswlib::HierarchicalNSW<float>& hnsw) {
  using List = hnswlib::linklistsizeint;
  const int n = static_cast<int>(hnsw.inserted.load());
  const int M = static_cast<int>(hnsw.M);
  Graph<int> flat(n, 2 * M);
#pragma omp parallel for schedule(static)
  for (int i = 0; i < n; ++i) {
    const List* list = hnsw.linkList(hnsw.internalId(static_cast<size_t>(i)), 0);
    const hnswlib::tableint* ids = hnsw.listIds(list);
    const size_t count = hnsw.listCount(list);
    int* row = flat.row(i);
    for (size_t j = 0; j < count; ++j) row[j] = static_cast<int>(hnsw.getExternalLabel(ids[j]));
  }

  // About one point in M has upper levels, so this pass is short.
  auto layers = std::make_unique<UpperLayers>(n, M, static_cast<int>(hnsw.getExternalLabel(hnsw.entry_point)));
  for (int i = 0; i < n; ++i) {
    const hnswlib::tableint c = hnsw.internalId(static_cast<size_t>(i));
    const int levels = hnsw.element_level[c];
    layers->levels[i] = levels;
    if (levels < 1) continue;
    UpperLayers::List& out = layers->lists[i];
    out.assign(static_cast<size_t>(levels) * static_cast<size_t>(M), -1);
    for (int l = 1; l <= levels; ++l) {
      const List* list = hnsw.linkList(c, l);
      const hnswlib::tableint* ids = hnsw.listIds(list);
      const size_t count = hnsw.listCount(list);
      int* slots = out.data() + static_cast<size_t>(l - 1) * static_cast<size_t>(M);
      for (size_t j = 0; j < count; ++j) slots[j] = static_cast<int>(hnsw.getExternalLabel(ids[j]));
    }
  }
  flat.layers = std::move(layers);
  return flat;
}

Graph<int> HNSW::GetGraph() { return Graph<int>(graph); }

}  // namespace lumek
