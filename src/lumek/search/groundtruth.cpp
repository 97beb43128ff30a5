/*
 * Finds exact neighbours by scoring queries against the whole base array. OpenMP threads take
 * groups of 16 queries; each walks the base block by block, keeps every query's top_k smallest
 * distances in a max-heap, and drains the heaps into out. Rows of different queries do not
 * overlap, so writing out needs no lock.
 */
#include "lumek/search/groundtruth.h"

#include <omp.h>

#include <algorithm>
#include <queue>
#include <utility>
#include <vector>

#include "lumek/common/interrupt.h"
#include "lumek/simd/distance.h"

namespace lumek {

void compute_groudtrue(const float* base, unsigned nb, const float* query, unsigned nq, unsigned* out, unsigned dim,
                       unsigned top_k, const std::string& metric) {
  const DistBlockFn block = metric == "L2" ? kernels().l2_block : kernels().inv_ip_block;
  // Blocks of queries against blocks of base vectors that stay in cache; each pair is still
  // summed in the kernels' fixed order and each query sees base ids in increasing order.
  constexpr unsigned kQueryBlock = 16;
  // About 65536 floats per block: dim 128 gives 512 vectors, while dim 8192 gives 8, raised to 16.
  // The inner max keeps dim 0 from dividing by zero.
  const unsigned base_block = std::max(16u, std::min(nb, 65536u / std::max(dim, 1u)));
  const long long qblocks = (static_cast<long long>(nq) + kQueryBlock - 1) / kQueryBlock;
  using Entry = std::pair<float, unsigned>;
  Checkpoint checkpoint(qblocks);

#pragma omp parallel
  {
    std::vector<std::priority_queue<Entry>> heaps(kQueryBlock);
    std::vector<float> dist(static_cast<size_t>(kQueryBlock) * base_block);
#pragma omp for schedule(dynamic, 1)
    for (long long qb = 0; qb < qblocks; ++qb) {
      if (checkpoint.stop()) continue;
      const unsigned q0 = static_cast<unsigned>(qb) * kQueryBlock;
      const unsigned q1 = std::min(nq, q0 + kQueryBlock);
      for (unsigned b0 = 0; b0 < nb; b0 += base_block) {
        if (checkpoint.stop()) break;
        const unsigned cnt = std::min(base_block, nb - b0);
        block(query + static_cast<size_t>(q0) * dim, static_cast<int>(q1 - q0), base + static_cast<size_t>(b0) * dim,
              static_cast<int>(cnt), static_cast<int>(dim), dist.data());
        for (unsigned q = q0; q < q1; ++q) {
          auto& heap = heaps[q - q0];
          // Distances are packed with stride cnt, not base_block, so the last, shorter block has
          // shorter rows.
          const float* row = dist.data() + static_cast<size_t>(q - q0) * cnt;
          for (unsigned j = 0; j < cnt; ++j) {
            const float d = row[j];
            // The top is the worst kept pair. The strict < below keeps the earlier, smaller id
            // when a later one is equally far.
            if (heap.size() < top_k) {
              heap.emplace(d, b0 + j);
            } else if (d < heap.top().first) {
              heap.pop();
              heap.emplace(d, b0 + j);
            }
          }
        }
      }
      for (unsigned q = q0; q < q1; ++q) {
        auto& heap = heaps[q - q0];
        unsigned* row = out + static_cast<size_t>(q) * top_k;
        for (unsigned t = 0; t < top_k && !heap.empty(); ++t) {
          row[t] = heap.top().second;
          heap.pop();
        }
        while (!heap.empty()) heap.pop();
      }
      checkpoint.advance();
    }
  }
  checkpoint.finish();
}

}  // namespace lumek
