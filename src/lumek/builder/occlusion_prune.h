// The occlusion rule by which every builder keeps a diverse neighbour row.
#pragma once

#include <cstddef>
#include <cstring>
#include <vector>

namespace lumek {

// Keeps candidates sorted nearest first into `kept` (cleared first), at most `limit` of them. A
// candidate is skipped when its id is `self` or already kept, and occluded when some kept
// neighbour t lies closer to it than the point does, between(t.id, c.id) < c.dist, or is an exact
// copy of it, twin(t.id, c.id, between(t.id, c.id)): copies of one vector never fill each other's
// rows, which would cut groups of them off from the rest of the graph. Cand has fields id and
// dist; between(a, b) is the builder's distance between two of its points.
template <class Cand, class Between, class Twin>
void occlusion_prune(const Cand* sorted, size_t count, size_t limit, int self, Between&& between, Twin&& twin,
                     std::vector<Cand>& kept) {
  kept.clear();
  for (size_t i = 0; i < count && kept.size() < limit; ++i) {
    const Cand& c = sorted[i];
    if (c.id == self) continue;
    bool occluded = false;
    for (const Cand& t : kept) {
      if (t.id == c.id) {
        occluded = true;
        break;
      }
      const auto d = between(t.id, c.id);
      if (d < c.dist || twin(t.id, c.id, d)) {
        occluded = true;
        break;
      }
    }
    if (!occluded) kept.push_back(c);
  }
}

// Twin tests. Under squared L2 a zero distance means equal vectors; under the inner product the
// vectors themselves are compared.
struct ZeroDistanceTwin {
  template <class D>
  bool operator()(int, int, D d) const {
    return d == 0;
  }
};

struct EqualRowsTwin {
  const char* base;
  size_t row_bytes;
  template <class D>
  bool operator()(int a, int b, D) const {
    return std::memcmp(base + static_cast<size_t>(a) * row_bytes, base + static_cast<size_t>(b) * row_bytes,
                       row_bytes) == 0;
  }
};

}  // namespace lumek
