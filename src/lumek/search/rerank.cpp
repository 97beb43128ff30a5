#include "lumek/search/rerank.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "lumek/common/check.h"

namespace lumek {

DistFn rerank_distance(Metric metric) {
  const KernelTable& table = kernels();
  return metric == L2 ? table.l2 : table.inv_ip;
}

void rerank(const int* ids, const float* query, const float* base, searcher::LPool<float>& pool, int k, int rerank_k,
            int dim, DistFn dist) {
  using Entry = searcher::Neighbor<float>;
  // Only the rows read are checked: a NaN, infinite or overflowing row would rank anywhere.
  auto exact = [&](int id) {
    const float d = dist(query, base + static_cast<int64_t>(id) * dim, dim);
    check(std::isfinite(d), "data_load row %d gives a distance of %g: it holds a NaN or infinite value, or values too "
          "large for float32 distances", id, static_cast<double>(d));
    return d;
  };
  Entry* data = pool.data.data();
  pool.size = 0;
  int i = 0;
  for (; i < k && ids[i] != -1; ++i) data[pool.size++] = Entry{ids[i], exact(ids[i])};
  std::sort(data, data + pool.size);
  if (i < k || pool.size == 0) return;  // the search found fewer than k candidates

  for (int j = k; j < rerank_k && ids[j] != -1; ++j) {
    const float d = exact(ids[j]);
    if (!(d < data[pool.size - 1].dist)) continue;
    // After every entry at most as far; the farthest one drops out.
    Entry* at = std::upper_bound(data, data + pool.size, d, [](float v, const Entry& e) { return v < e.dist; });
    std::memmove(static_cast<void*>(at + 1), at, static_cast<size_t>(data + pool.size - 1 - at) * sizeof(Entry));
    *at = Entry{ids[j], d};
  }
}

}  // namespace lumek
