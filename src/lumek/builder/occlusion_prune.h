// The occlusion rule by which every builder keeps a diverse neighbour row.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Scratch of occlusion_prune_batched, kept by the caller across rows.
struct PruneScratch {
  std::vector<uint32_t> live;  // positions of candidates not yet occluded
  std::vector<int> ids;
  std::vector<float> dists;
};

// Keeps exactly what occlusion_prune keeps, with the distances taken in batches: each newly kept
// neighbour t is compared with every candidate after it still in the running at once, through
// between_many(t.id, ids, count, out), which writes between(t.id, ids[k]) to out[k]. Every
// candidate meets the same tests as there (the kept neighbours before it, until one occludes it),
// only grouped by neighbour instead of by candidate; what a test decides does not depend on when
// it runs.
template <class Cand, class BetweenMany, class Twin>
void occlusion_prune_batched(const Cand* sorted, size_t count, size_t limit, int self, BetweenMany&& between_many,
                             Twin&& twin, std::vector<Cand>& kept, PruneScratch& s) {
  kept.clear();
  s.live.clear();
  for (size_t i = 0; i < count; ++i)
    if (sorted[i].id != self) s.live.push_back(static_cast<uint32_t>(i));
  size_t head = 0;
  while (head < s.live.size() && kept.size() < limit) {
    const Cand t = sorted[s.live[head++]];
    kept.push_back(t);
    const size_t rest = s.live.size() - head;
    if (kept.size() == limit || rest == 0) break;
    s.ids.resize(rest);
    s.dists.resize(rest);
    for (size_t k = 0; k < rest; ++k) s.ids[k] = sorted[s.live[head + k]].id;
    between_many(t.id, s.ids.data(), rest, s.dists.data());
    size_t w = head;
    for (size_t k = 0; k < rest; ++k) {
      const uint32_t at = s.live[head + k];
      const Cand& c = sorted[at];
      const auto d = s.dists[k];
      if (!(c.id == t.id || d < c.dist || twin(t.id, c.id, d))) s.live[w++] = at;
    }
    s.live.resize(w);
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
