// The occlusion rule by which every builder keeps a diverse neighbour row.
#pragma once

#include <cstddef>
#include <vector>

namespace lumek {

// Keeps candidates sorted nearest first into `kept` (cleared first), at most `limit` of them. A
// candidate is skipped when its id is `self` or already kept, and occluded when some kept
// neighbour t lies closer to it than the point does: between(t.id, c.id) < c.dist. Cand has
// fields id and dist; between(a, b) is the builder's distance between two of its points.
template <class Cand, class Between>
void occlusion_prune(const Cand* sorted, size_t count, size_t limit, int self, Between&& between,
                     std::vector<Cand>& kept) {
  kept.clear();
  for (size_t i = 0; i < count && kept.size() < limit; ++i) {
    const Cand& c = sorted[i];
    if (c.id == self) continue;
    bool occluded = false;
    for (const Cand& t : kept) {
      if (t.id == c.id || between(t.id, c.id) < c.dist) {
        occluded = true;
        break;
      }
    }
    if (!occluded) kept.push_back(c);
  }
}

}  // namespace lumek
