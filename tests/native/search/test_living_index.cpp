// The living index: insertions and removals while other threads search, compaction, export.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "../builder/builder_data.h"
#include "../harness.h"
#include "lumek/builder/builder.h"
#include "lumek/search/living_index.h"

using lumek::Graph;
using lumek::LivingIndex;

namespace {

constexpr int kDim = 8;

struct Setup {
  std::vector<float> data;  // every vector a test may insert; label i is row i
  std::unique_ptr<LivingIndex> index;
};

// An index of `type` over the first n0 of n clustered points, labels 0 .. n0-1.
Setup make(const char* type, int n0, int n, int level) {
  Setup s;
  s.data = lumek_test::clustered(n, kDim, 12, 77);
  Graph<int> g;
  lumek_test::single_threaded([&] {
    auto builder = lumek::create_builder(type, kDim, "L2", 16, 64);
    builder->Build(s.data.data(), n0);
    g = builder->GetGraph();
  });
  std::vector<int64_t> labels(static_cast<size_t>(n0));
  for (int i = 0; i < n0; ++i) labels[static_cast<size_t>(i)] = i;
  s.index = lumek::create_living_index(g, s.data.data(), n0, kDim, labels.data(), "L2", level, 64);
  return s;
}

float l2(const float* a, const float* b) {
  float d = 0;
  for (int t = 0; t < kDim; ++t) d += (a[t] - b[t]) * (a[t] - b[t]);
  return d;
}

// Every reported label is a known row, reported once, with its own exact distance, best first,
// and none is in `gone` (labels removed before the search began).
void check_results(const std::vector<float>& data, const float* q, const float* dists, const int64_t* labels, int k,
                   const std::vector<uint8_t>& gone) {
  std::vector<int64_t> seen;
  for (int j = 0; j < k; ++j) {
    if (labels[j] == -1) {
      CHECK(std::isinf(dists[j]));
      continue;
    }
    CHECK(labels[j] >= 0 && labels[j] < static_cast<int64_t>(data.size() / kDim));
    CHECK(gone[static_cast<size_t>(labels[j])] == 0);
    CHECK(std::find(seen.begin(), seen.end(), labels[j]) == seen.end());
    seen.push_back(labels[j]);
    const float exact = l2(q, data.data() + labels[j] * kDim);
    CHECK(std::fabs(exact - dists[j]) <= 1e-3f * std::max(1.0f, exact));
    if (j > 0 && labels[j - 1] != -1) CHECK(dists[j - 1] <= dists[j]);
  }
}

// Base-row reachability of every live slot from the entry points of a snapshot.
bool all_live_reachable(const lumek::LivingSnapshot& s) {
  const Graph<int>& g = s.graph;
  std::vector<uint8_t> seen(static_cast<size_t>(g.N), 0);
  std::queue<int> todo;
  std::vector<int> entries = g.eps;
  if (g.layers) entries = {g.layers->ep};
  for (int e : entries) {
    seen[static_cast<size_t>(e)] = 1;
    todo.push(e);
  }
  while (!todo.empty()) {
    const int u = todo.front();
    todo.pop();
    for (int j = 0; j < g.K && g.row(u)[j] != -1; ++j) {
      const int v = g.row(u)[j];
      if (!seen[static_cast<size_t>(v)]) {
        seen[static_cast<size_t>(v)] = 1;
        todo.push(v);
      }
    }
  }
  for (int u = 0; u < g.N; ++u)
    if (!s.deleted[static_cast<size_t>(u)] && !seen[static_cast<size_t>(u)]) return false;
  return true;
}

// Two threads insert disjoint halves of the new points and one removes old ones, while two more
// search; each search checks its results. Afterwards every inserted point finds itself.
void concurrent_round(const char* type, int level) {
  const int n0 = 300, n = 700, k = 10;
  Setup s = make(type, n0, n, level);
  LivingIndex& index = *s.index;
  std::atomic<int> removed_upto{0};  // labels 0, 5, ... below 5 * removed_upto are removed
  std::atomic<bool> done{false};
  std::atomic<int> searches{0};
  std::atomic<bool> failed{false};

  auto insert = [&](int begin, int end) {
    for (int i = begin; i < end; i += 20) {
      const int m = std::min(20, end - i);
      std::vector<int64_t> labels(static_cast<size_t>(m));
      for (int t = 0; t < m; ++t) labels[static_cast<size_t>(t)] = i + t;
      index.Add(s.data.data() + static_cast<size_t>(i) * kDim, m, labels.data(), 1);
    }
  };
  auto remover = [&] {
    for (int i = 0; i < 60; ++i) {
      const int64_t label = 5 * i;
      index.Remove(&label, 1);
      removed_upto.store(i + 1, std::memory_order_release);
    }
  };
  auto searcher = [&](unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<float> dists(k);
    std::vector<int64_t> labels(k);
    while (!done.load(std::memory_order_acquire) || searches.load() < 40) {
      // Labels removed before this search started must not come back.
      const int upto = removed_upto.load(std::memory_order_acquire);
      std::vector<uint8_t> before(static_cast<size_t>(n), 0);
      for (int i = 0; i < upto; ++i) before[static_cast<size_t>(5 * i)] = 1;
      const float* q = s.data.data() + static_cast<size_t>(rng() % n) * kDim;
      index.Search(q, 1, k, 32, 32, 1, nullptr, 0, dists.data(), labels.data());
      try {
        check_results(s.data, q, dists.data(), labels.data(), k, before);
      } catch (...) {
        failed.store(true);
        throw;
      }
      searches.fetch_add(1);
    }
  };
  std::thread r1([&] { searcher(1); });
  std::thread r2([&] { searcher(2); });
  std::thread w1([&] { insert(n0, 500); });
  std::thread w2([&] { insert(500, n); });
  std::thread w3(remover);
  w1.join();
  w2.join();
  w3.join();
  done.store(true, std::memory_order_release);
  r1.join();
  r2.join();
  CHECK(!failed.load());
  CHECK_EQ(index.live(), n - 60);
  CHECK_EQ(index.size(), n);

  std::vector<float> dists(1);
  std::vector<int64_t> labels(1);
  int found = 0;
  for (int i = n0; i < n; ++i) {
    index.Search(s.data.data() + static_cast<size_t>(i) * kDim, 1, 1, 64, 64, 1, nullptr, 0, dists.data(), labels.data());
    found += labels[0] == i || dists[0] == 0.0f;
  }
  CHECK(found >= (n - n0) * 95 / 100);
  CHECK(all_live_reachable(index.Snapshot()));
}

}  // namespace

LUMEK_TEST(living_concurrent_insert_remove_search_hnsw) { concurrent_round("HNSW", 1); }
LUMEK_TEST(living_concurrent_insert_remove_search_nsg) { concurrent_round("NSG", 0); }

// Compaction with searches running in other threads: they wait for it, never see half of it.
LUMEK_TEST(living_concurrent_compact_and_search) {
  Setup s = make("HNSW", 500, 500, 3);
  LivingIndex& index = *s.index;
  std::vector<int64_t> drop;
  for (int i = 0; i < 500; i += 3) drop.push_back(i);
  std::vector<uint8_t> gone(500, 0);
  for (int64_t v : drop) gone[static_cast<size_t>(v)] = 1;
  index.Remove(drop.data(), static_cast<int>(drop.size()));
  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::thread reader([&] {
    std::vector<float> dists(10);
    std::vector<int64_t> labels(10);
    for (int i = 0; !done.load() || i < 20; ++i) {
      const float* q = s.data.data() + static_cast<size_t>((i * 37) % 500) * kDim;
      index.Search(q, 1, 10, 32, 32, 1, nullptr, 0, dists.data(), labels.data());
      try {
        check_results(s.data, q, dists.data(), labels.data(), 10, gone);
      } catch (...) {
        failed.store(true);
      }
    }
  });
  index.Compact();
  done.store(true);
  reader.join();
  CHECK(!failed.load());
  CHECK_EQ(index.size(), 500 - static_cast<int>(drop.size()));
  CHECK_EQ(index.capacity(), index.size());
  const lumek::LivingSnapshot snap = index.Snapshot();
  CHECK(all_live_reachable(snap));
  for (int64_t label : snap.labels) CHECK(!gone[static_cast<size_t>(label)]);
}

// Bad labels change nothing: a label held, one repeated, -1, one to remove that is not held.
LUMEK_TEST(living_refuses_bad_labels) {
  Setup s = make("NSG", 300, 310, 0);
  LivingIndex& index = *s.index;
  const std::vector<std::vector<int64_t>> bad_adds = {{5, 300}, {300, 300}, {-1, 301}};
  for (const auto& labels : bad_adds) {
    CHECK_THROWS(index.Add(s.data.data() + 300 * kDim, 2, labels.data(), 1));
    CHECK_EQ(index.size(), 300);
  }
  const std::vector<std::vector<int64_t>> bad_removes = {{1, 400}, {2, 2}};
  for (const auto& labels : bad_removes) {
    CHECK_THROWS(index.Remove(labels.data(), 2));
    CHECK_EQ(index.live(), 300);
  }
  const int64_t ok[2] = {300, 301};
  index.Add(s.data.data() + 300 * kDim, 2, ok, 1);
  CHECK_EQ(index.live(), 302);
}

// Added entry points: a part of the graph that no edge from the graph's own entry leads to is
// found once one of its nodes is added; compaction carries the added entry under its new id (a
// removed one gives way to its first live neighbour); the exported graph keeps its own entry
// points only; a graph with upper levels, a slot out of range and a removed slot are refused.
LUMEK_TEST(living_added_entry_points_seed_walks_and_survive_compaction) {
  // Slots 0-2 at 1, 2, 3 and slots 3-5 at 10, 11, 12, each part linked within itself; entry 3.
  // The second part's rows stay full, so compaction can hang no link to the first part on it.
  Graph<int> g(6, 2);
  const int rows[6][2] = {{1, 2}, {0, 2}, {0, 1}, {4, 5}, {3, 5}, {3, 4}};
  const float at[6] = {1, 2, 3, 10, 11, 12};
  std::vector<float> data(6 * kDim, 0.0f);
  for (int i = 0; i < 6; ++i) {
    for (int j = 0; j < 2; ++j) g.row(i)[j] = rows[i][j];
    data[static_cast<size_t>(i) * kDim] = at[i];
  }
  g.eps = {3};
  const std::vector<int64_t> labels = {100, 101, 102, 103, 104, 105};
  std::unique_ptr<LivingIndex> index = lumek::create_living_index(g, data.data(), 6, kDim, labels.data(), "L2", 0, 8);
  const std::vector<float> q(kDim, 0.0f);
  std::vector<float> dists(2);
  std::vector<int64_t> found(2);
  auto search = [&] {
    index->Search(q.data(), 1, 2, 2, 2, 1, nullptr, 0, dists.data(), found.data());
    return found;
  };
  CHECK((search() == std::vector<int64_t>{103, 104}));
  index->AddEntryPoints({2, 3, 2});
  CHECK((search() == std::vector<int64_t>{100, 101}));
  CHECK((index->Snapshot().graph.eps == std::vector<int>{3}));

  CHECK_THROWS(index->AddEntryPoints({6}));
  CHECK_THROWS(index->AddEntryPoints({-1}));
  const int64_t gone = 102;
  index->Remove(&gone, 1);
  CHECK_THROWS(index->AddEntryPoints({2}));
  // Slot 2 goes and slot 3 becomes 2: the added entry is now slot 0 (old slot 2's first live
  // neighbour), the graph's own entry slot 2.
  index->Compact();
  CHECK_EQ(index->size(), 5);
  CHECK((search() == std::vector<int64_t>{100, 101}));
  CHECK((index->Snapshot().graph.eps == std::vector<int>{2}));

  Setup h = make("HNSW", 100, 100, 0);
  CHECK_THROWS(h.index->AddEntryPoints({1}));
}
