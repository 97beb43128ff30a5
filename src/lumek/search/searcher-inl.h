// The graph searcher over one quantizer. Hot header: include it between isa_begin.h and
// isa_end.h, after lumek/search/search_deps.h and the quantizer headers.
#pragma once
#include "lumek/simd/per_level_check.h"

namespace lumek {
inline namespace LUMEK_NS {

// True when the quantizer asks the searcher to print "k: <ef>" on a flagged search.
template <class Quant, class = void>
struct quant_prints_k : std::false_type {};
template <class Quant>
struct quant_prints_k<Quant, std::void_t<decltype(Quant::prints_k)>> : std::bool_constant<Quant::prints_k> {};

// How many distances a prepared query computes side by side. A quantizer's PreparedQuery may
// offer `static constexpr int kBatch` and `template <int N> void distances(const int* ids,
// dist_type* out) const` for N in 2 .. kBatch, each distance equal to distance(ids[t]);
// without them the searcher calls distance() once per node.
template <class PQ, class = void>
struct distance_batch : std::integral_constant<int, 1> {};
template <class PQ>
struct distance_batch<PQ, std::void_t<decltype(PQ::kBatch)>> : std::integral_constant<int, PQ::kBatch> {};

// Greedy descent of the upper levels from `cur`: at each level from `top` down to 1, scan(cur,
// level) looks at cur's list there and moves cur to a closer neighbour (returning true) or leaves
// it (false); the level is left once a full scan changes nothing.
template <class Scan>
void descend_greedy(int top, int& cur, Scan&& scan) {
  for (int level = top; level >= 1; --level)
    while (scan(cur, level)) {
    }
}

// Upper-level descent from `cur` (at distance `best`) by the distances of pq: any strictly closer
// neighbour becomes the current node. list(u, level) gives node u's ids at that level: a pointer
// and how many precede the first -1.
template <class PQ, class Dist, class List>
void descend_levels(const PQ& pq, int top, int& cur, Dist& best, List&& list) {
  descend_greedy(top, cur, [&](int& at, int level) {
    bool moved = false;
    const auto [ids, n] = list(at, level);
    // The codes load a few entries ahead of the scan, which stays in list order.
    constexpr int kAhead = 4;
    const int lines = pq.code_lines();
    for (int s = 0; s < std::min(kAhead, n); ++s) pq.prefetch(ids[s], lines);
    for (int s = 0; s < n; ++s) {
      if (s + kAhead < n) pq.prefetch(ids[s + kAhead], lines);
      const int v = ids[s];
      const Dist d = pq.distance(v);
      if (d < best) {
        best = d;
        at = v;
        moved = true;
      }
    }
    return moved;
  });
}

// Node u's list at an upper level: its ids and how many precede the first -1. A node named at a
// level it does not reach has no list there.
inline std::pair<const int*, int> upper_level_list(const UpperLayers& layers, int u, int level) {
  if (layers.levels[static_cast<size_t>(u)] < level) return {nullptr, 0};
  const int* list = layers.lists[static_cast<size_t>(u)].data() + static_cast<size_t>(level - 1) * static_cast<size_t>(layers.K);
  int n = 0;
  while (n < layers.K && list[n] != -1) ++n;
  return {list, n};
}

// A walk distance as a trace records it: float distances truncated toward zero, NaN and values
// outside int32 as INT32_MIN.
template <class T>
int trace_distance(T d) {
  if constexpr (std::is_floating_point_v<T>) {
    if (d >= -2147483648.0f && d < 2147483648.0f) return static_cast<int>(d);
    return INT32_MIN;
  } else {
    return static_cast<int>(d);
  }
}

template <class Quant>
class Searcher : public SearcherBase {
 public:
  using dist_type = typename Quant::dist_type;
  using Pool = searcher::LinearPool<dist_type>;

  int dim = 0;
  int nb = 0;
  Graph<int> graph;
  Quant quant;
  int ef = 32;
  int po = 1;   // codes are prefetched po slots ahead of the one being evaluated
  int pl = 1;   // cache lines prefetched per code
  int sample_count = 0;
  std::vector<float> sample_queries;
  int nbr_prefetch_lines;

  explicit Searcher(const Graph<int>& g) : graph(g), nbr_prefetch_lines(g.K / 16) {}

  void SetData(const float* data, int n, int d) override {
    check(n >= 1 && d >= 1, "SetData needs at least one vector of at least one dimension (got %d x %d)", n, d);
    dim = d;
    nb = n;
    quant = Quant(d);
    quant.train(data, n);
    sample_count = std::min(n - 1, 1000);
    std::mt19937 engine;
    std::vector<int> ids(static_cast<size_t>(sample_count));
    GenRandom(engine, ids.data(), sample_count, n);
    sample_queries.resize(static_cast<size_t>(sample_count) * static_cast<size_t>(d));
    for (int j = 0; j < sample_count; ++j)
      std::memcpy(sample_queries.data() + static_cast<int64_t>(j) * d, data + static_cast<int64_t>(ids[j]) * d,
                  static_cast<size_t>(d) * sizeof(float));
  }

  void SetEf(int e) override { ef = e; }

  void AddEntryPoints(const std::vector<int>& ids) override { add_entry_points(graph, ids); }

  int Width() const override { return ef <= nb ? std::max(ef, 0) : nb + 1; }

  size_t MemoryBytes() const override { return graph.memory_bytes() + quant.memory_bytes(nb) + capacity_bytes(sample_queries); }

  void Optimize(int num_threads) override {
    PrefetchTuning t{this, sample_queries.data(), sample_count, dim, Width(), graph.K, quant.code_size, &po, &pl};
    tune_prefetch(t, num_threads);
  }

  void SetPrefetch(int ahead, int lines) override {
    po = ahead;
    pl = lines;
  }
  std::pair<int, int> Prefetch() const override { return {po, pl}; }

  void Search(const float* query, int k, int* dst, bool flag) const override {
    Walk<false, false>(query, k, dst, flag, nullptr, nullptr);
  }

  void SearchAllowed(const float* query, int k, int* dst, const uint8_t* allow) const override {
    Walk<false, true>(query, k, dst, false, nullptr, allow);
  }

  std::vector<Trace> TraceSearch(const float* query, int k, int* dst) const override {
    std::vector<Trace> trace;
    trace.reserve(static_cast<size_t>(Width()) * 10);
    Walk<true, false>(query, k, dst, false, &trace, nullptr);
    return trace;
  }

 private:
  void descend(const typename Quant::PreparedQuery& pq, Pool& pool) const {
    const UpperLayers& layers = *graph.layers;
    int cur = layers.ep;
    dist_type best = pq.distance(cur);
    descend_levels(pq, layers.levels[cur], cur, best,
                   [&](int u, int level) { return upper_level_list(layers, u, level); });
    pool.insert(cur, best);
    pool.vis.set(cur);
  }

  // Computes the distances of ids[0 .. count) in order and offers each to the pool, and the
  // allowed ones also to the results pool when the walk is filtered.
  template <bool kTrace, bool kFilter, class PQ>
  void Evaluate(const PQ& pq, Pool& pool, Pool* results, const uint8_t* allow, int parent, const int* ids, int count,
                std::vector<Trace>* trace) const {
    const int ahead = po, lines = pl;
    for (int s = 0, first = std::min(ahead, count); s < first; ++s) pq.prefetch(ids[s], lines);
    auto offer = [&](int v, dist_type d) {
      pool.insert(v, d);
      if constexpr (kFilter) {
        if (allow[v] != 0) results->insert(v, d);
      }
      if constexpr (kTrace) trace->push_back(Trace{parent, v, trace_distance(d)});
    };
    int i = 0;
    constexpr int kBatch = distance_batch<PQ>::value;
    if constexpr (kBatch > 1) {
      for (; i + kBatch <= count; i += kBatch) {
        for (int t = i + ahead, end = std::min(i + ahead + kBatch, count); t < end; ++t) pq.prefetch(ids[t], lines);
        dist_type d[kBatch];
        pq.template distances<kBatch>(ids + i, d);
        for (int t = 0; t < kBatch; ++t) offer(ids[i + t], d[t]);
      }
      // The remainder as one narrower batch.
      dist_type d[kBatch];
      const int rest = count - i;
      if (rest >= 2 && rest < kBatch) {
        Tail<kBatch - 1>(pq, ids + i, rest, d);
        for (int t = 0; t < rest; ++t) offer(ids[i + t], d[t]);
        i = count;
      }
    }
    for (; i < count; ++i) {
      if (i + ahead < count) pq.prefetch(ids[i + ahead], lines);
      offer(ids[i], pq.distance(ids[i]));
    }
  }

  // distances<N> for N = rest (2 <= rest <= Max), unrolled at compile time.
  template <int Max, class PQ>
  static void Tail(const PQ& pq, const int* ids, int rest, dist_type* out) {
    if constexpr (Max >= 2) {
      if (rest == Max) {
        pq.template distances<Max>(ids, out);
      } else {
        Tail<Max - 1>(pq, ids, rest, out);
      }
    }
  }

  // kFilter: only nodes with allow[v] != 0 enter the results, which a second pool collects; the
  // walk itself still expands every node it reaches, so it can pass through the others.
  template <bool kTrace, bool kFilter>
  void Walk(const float* query, int k, int* dst, bool flag, std::vector<Trace>* trace, const uint8_t* allow) const {
    const typename Quant::PreparedQuery pq = quant.prepare_query(query);
    const int width = Width();
    Pool pool(nb, width, k);

    if (graph.layers) {
      descend(pq, pool);
    } else {
      for (const int id : graph.eps) {
        if (pool.vis.get(id)) continue;  // an entry point listed twice is seeded once
        pool.insert(id, pq.distance(id));
        pool.vis.set(id);
      }
    }
    if constexpr (kTrace) {
      for (int i = 0; i < pool.size; ++i) trace->push_back(Trace{0x3f3f3f3f, pool.id(i), trace_distance(pool.data[i].dist)});
    }
    std::unique_ptr<Pool> results;
    if constexpr (kFilter) {
      results = std::make_unique<Pool>(width, width, k);  // never walked: its visited set stays unused
      for (int i = 0; i < pool.size; ++i)
        if (allow[pool.id(i)] != 0) results->insert(pool.id(i), pool.data[i].dist);
    }

    // Expansion. The unvisited neighbours of the popped node are gathered first (marking them
    // visited), then evaluated and offered to the pool in slot order, so the pool sees exactly
    // the sequence a slot-by-slot walk produces; gathering lets the codes be prefetched po
    // evaluations ahead and lets several distances run side by side.
    constexpr int kChunk = 64;
    int fresh[kChunk];
    const int K = graph.K;
    const int row_lines = nbr_prefetch_lines;
    const int* adjacency = graph.data;
    while (pool.has_next()) {
      const int u = pool.pop();
      const int* row = adjacency + static_cast<int64_t>(u) * K;
      mem_prefetch(reinterpret_cast<const char*>(row), row_lines);
      // The likely next node's row loads while this one's neighbours are scored.
      if (pool.has_next())
        mem_prefetch(reinterpret_cast<const char*>(adjacency + static_cast<int64_t>(pool.id(pool.cur)) * K), row_lines);
      int i = 0;
      while (i < K) {
        int count = 0;
        for (; i < K && count < kChunk; ++i) {
          const int v = row[i];
          if (v == -1) {
            i = K;  // the first empty slot ends the row
            break;
          }
          if (pool.vis.get(v)) continue;
          pool.vis.set(v);
          fresh[count++] = v;
        }
        Evaluate<kTrace, kFilter>(pq, pool, results.get(), allow, u, fresh, count, trace);
      }
    }

    (void)flag;
    if constexpr (quant_prints_k<Quant>::value) {
      if (flag) {
        log_line("k: %d", ef);
      }
    }
    if constexpr (kFilter) {
      quant.reorder(*results, query, dst, width);
    } else {
      quant.reorder(pool, query, dst, width);
    }
    for (int i = width; i < k; ++i) dst[i] = -1;
  }
};

}  // namespace LUMEK_NS
}  // namespace lumek
