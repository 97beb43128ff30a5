/*
 * Fills the slots left over when each node's neighbour list is rounded up to a multiple of the
 * group size, using the closest of its neighbours' neighbours. A serial pass turns degrees into
 * offsets, so the parallel pass can write each node's picks into its own range of one shared id
 * array without locking. Distances come from one batched kernel call per node.
 */
#include "lumek/search/free_slots.h"

#include <algorithm>
#include <utility>

#include "lumek/common/interrupt.h"
#include "lumek/common/parallel.h"
#include "lumek/simd/distance.h"

namespace lumek {

namespace {

// Candidates gathered per node, at least: the lists of its first neighbours (builders mostly
// list the nearest first) until this many. On MNIST, 32 of them filled lanes as well as all 256
// did (same recall at ef 12-20), at a fraction of the distances.
constexpr size_t kCandidates = 64;

}  // namespace

ExtraNeighbours nearest_two_hop(const Graph<int>& g, const float* data, int d, Metric metric, int group) {
  const int n = g.N;
  ExtraNeighbours out;
  out.first.assign(static_cast<size_t>(n) + 1, 0);
  for (int u = 0; u < n; ++u) {
    const int deg = g.degree(u);
    // With group 8, degree 13 rounds up to 16 and gets 3 extra slots; degree 16 gets none. The
    // group must be positive.
    const int slots = (deg + group - 1) / group * group;
    out.first[static_cast<size_t>(u) + 1] = out.first[static_cast<size_t>(u)] + (slots - deg);
  }
  // Slots that find no candidate keep -1, so readers must expect it at the end of a node's range.
  out.ids.assign(static_cast<size_t>(out.first.back()), -1);
  const auto gather = metric == L2 ? kernels().l2_gather : kernels().inv_ip_gather;
  Checkpoint checkpoint;
  ParallelErrors errors;
#pragma omp parallel
  {
    // Scratch buffers belong to one thread and keep their capacity from node to node.
    std::vector<int> candidates;
    std::vector<const float*> rows;
    std::vector<float> dist;
    std::vector<std::pair<float, int>> ranked;
#pragma omp for schedule(dynamic, 256)
    for (int u = 0; u < n; ++u) {
      errors.run([&] {
        if (checkpoint.stop()) return;
        const size_t free = static_cast<size_t>(out.first[static_cast<size_t>(u) + 1] - out.first[static_cast<size_t>(u)]);
        if (free == 0) return;
        const int* own = g.row(u);
        const int deg = g.degree(u);
        candidates.clear();
        // The limit is tested only between lists, so the last list goes in whole and the count can
        // pass kCandidates.
        for (int s = 0; s < deg && candidates.size() < kCandidates; ++s) {
          const int* next = g.row(own[s]);
          for (int t = 0, nd = g.degree(own[s]); t < nd; ++t) candidates.push_back(next[t]);
        }
        // Sorting puts duplicates side by side, as unique needs.
        std::sort(candidates.begin(), candidates.end());
        candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
        candidates.erase(std::remove_if(candidates.begin(), candidates.end(),
                                        [&](int v) { return v == u || std::find(own, own + deg, v) != own + deg; }),
                         candidates.end());
        if (candidates.empty()) return;
        rows.resize(candidates.size());
        dist.resize(candidates.size());
        for (size_t i = 0; i < candidates.size(); ++i) rows[i] = data + static_cast<int64_t>(candidates[i]) * d;
        gather(data + static_cast<int64_t>(u) * d, rows.data(), static_cast<int>(candidates.size()), d, dist.data());
        ranked.resize(candidates.size());
        for (size_t i = 0; i < candidates.size(); ++i) ranked[i] = {dist[i], candidates[i]};
        const size_t take = std::min(free, ranked.size());
        // Pairs compare by distance, then id, so ties go to the lower id whatever the thread
        // schedule.
        std::partial_sort(ranked.begin(), ranked.begin() + static_cast<ptrdiff_t>(take), ranked.end());
        int* dst = out.ids.data() + out.first[static_cast<size_t>(u)];
        for (size_t i = 0; i < take; ++i) dst[i] = ranked[i].second;
      });
    }
  }
  errors.rethrow();
  checkpoint.finish();
  return out;
}

}  // namespace lumek
