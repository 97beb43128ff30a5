// The code-level half of the living index: the graph walks over the quantizer's codes. Hot
// header: include it between isa_begin.h and isa_end.h, after lumek/search/search_deps.h, the
// quantizer headers and lumek/search/living_index.h.
#pragma once
#include "lumek/simd/per_level_check.h"

namespace lumek {
inline namespace LUMEK_NS {

template <class Quant>
class LivingWalker final : public LivingIndex {
 public:
  using dist_type = typename Quant::dist_type;
  using Pool = searcher::LinearPool<dist_type>;

  // Trains the codes on the graph's own data, as a searcher over it would.
  LivingWalker(const Graph<int>& graph, const float* data, int n, int d, const int64_t* labels, Metric metric,
               int build_width)
      : LivingIndex(graph, data, n, d, labels, metric, build_width), quant_(d) {
    quant_.train(data, n);
  }

 protected:
  int64_t EncodeSlot(const float* x, int u) override { return quant_.encode_one(x, u); }
  void RegatherCodes(const int* from, int n, int capacity) override { quant_.regather(from, n, capacity); }
  size_t CodeBytes() const override { return quant_.memory_bytes(capacity()); }

  void WalkCandidates(const float* x, int start, int width, std::vector<int>& out) const override {
    const typename Quant::PreparedQuery pq = quant_.prepare_query(x);
    Pool pool(capacity(), width, width);
    if (start >= 0) {
      pool.insert(start, pq.distance(start));
      pool.vis.set(start);
    } else {
      Seed(pq, pool);
    }
    Expand<false>(pq, pool, nullptr, nullptr, 0);
    out.clear();
    for (int i = 0; i < pool.size; ++i) out.push_back(pool.id(i));
  }

  void WalkLive(const float* query, int width, const uint8_t* allow, int n_allow, int* out) const override {
    const typename Quant::PreparedQuery pq = quant_.prepare_query(query);
    Pool pool(capacity(), width, width);
    Pool results(width, width, width);  // never walked: its visited set stays unused
    Seed(pq, pool);
    for (int i = 0; i < pool.size; ++i)
      if (Wanted(pool.id(i), allow, n_allow)) results.insert(pool.id(i), pool.data[static_cast<size_t>(i)].dist);
    Expand<true>(pq, pool, &results, allow, n_allow);
    for (int i = 0; i < width; ++i) out[i] = i < results.size ? results.id(i) : -1;
  }

 private:
  bool Wanted(int v, const uint8_t* allow, int n_allow) const {
    return StateOf(v) == kLive && (allow == nullptr || (v < n_allow && allow[v] != 0));
  }

  // The start of a walk: the upper-level descent of a hierarchical graph (move to any strictly
  // closer neighbour until a scan changes nothing, level by level), else the entry points.
  void Seed(const typename Quant::PreparedQuery& pq, Pool& pool) const {
    if (!Hierarchical()) {
      for (const std::vector<int>* list : {&EntryPoints(), &AddedEntryPoints()}) {
        for (const int id : *list) {
          if (pool.vis.get(id)) continue;
          pool.insert(id, pq.distance(id));
          pool.vis.set(id);
        }
      }
      return;
    }
    int cur = Entry();
    dist_type best = pq.distance(cur);
    std::vector<int> list(static_cast<size_t>(RowWidth(1)));
    descend_levels(pq, LevelOf(cur), cur, best, [&](int u, int level) -> std::pair<const int*, int> {
      return {list.data(), ReadRow(u, level, list.data())};
    });
    pool.insert(cur, best);
    pool.vis.set(cur);
  }

  // Best-first expansion of the base rows; with kResults the wanted nodes also enter `results`.
  template <bool kResults>
  void Expand(const typename Quant::PreparedQuery& pq, Pool& pool, Pool* results, const uint8_t* allow,
              int n_allow) const {
    std::vector<int> row(static_cast<size_t>(RowWidth(0)));
    int fresh[64];
    while (pool.has_next()) {
      const int u = pool.pop();
      const int cnt = ReadRow(u, 0, row.data());
      int i = 0;
      while (i < cnt) {
        int count = 0;
        for (; i < cnt && count < 64; ++i) {
          const int v = row[static_cast<size_t>(i)];
          if (pool.vis.get(v)) continue;
          pool.vis.set(v);
          fresh[count++] = v;
        }
        for (int t = 0; t < count && t < 2; ++t) pq.prefetch(fresh[t], 1);
        for (int t = 0; t < count; ++t) {
          if (t + 2 < count) pq.prefetch(fresh[t + 2], 1);
          const dist_type d = pq.distance(fresh[t]);
          pool.insert(fresh[t], d);
          if constexpr (kResults) {
            if (Wanted(fresh[t], allow, n_allow)) results->insert(fresh[t], d);
          }
        }
      }
    }
  }

  Quant quant_;
};

// The living index of a code level and metric; throws UnsupportedType for other levels.
std::unique_ptr<LivingIndex> make_living_index(const Graph<int>& graph, const float* data, int n, int d,
                                               const int64_t* labels, Metric metric, int level, int build_width) {
  if (metric != L2 && metric != IP) throw UnsupportedType("Metric not supported");
  switch (level) {
    case 0:
      if (metric == L2) return std::make_unique<LivingWalker<FP32Quantizer<L2>>>(graph, data, n, d, labels, metric, build_width);
      return std::make_unique<LivingWalker<FP32Quantizer<IP>>>(graph, data, n, d, labels, metric, build_width);
    case 1:
      if (metric == L2) return std::make_unique<LivingWalker<SQ8Quantizer<L2>>>(graph, data, n, d, labels, metric, build_width);
      return std::make_unique<LivingWalker<SQ8Quantizer<IP>>>(graph, data, n, d, labels, metric, build_width);
    case 2:
      if (metric == L2)
        return std::make_unique<LivingWalker<SQ4Quantizer<L2, FP32Quantizer<L2>>>>(graph, data, n, d, labels, metric, build_width);
      return std::make_unique<LivingWalker<SQ4Quantizer<IP, FP32Quantizer<IP>>>>(graph, data, n, d, labels, metric, build_width);
    case 3:
      if (metric == L2)
        return std::make_unique<LivingWalker<SQ8SymmetricQuantizer<L2>>>(graph, data, n, d, labels, metric, build_width);
      return std::make_unique<LivingWalker<SQ8SymmetricQuantizer<IP>>>(graph, data, n, d, labels, metric, build_width);
    default:
      throw UnsupportedType("Quantizer type not supported");
  }
}

}  // namespace LUMEK_NS
}  // namespace lumek
