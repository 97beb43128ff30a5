#include <algorithm>
#include <random>
#include <set>

#include "../harness.h"
#include "builder_data.h"
#include "lumek/builder/nsg.h"

using lumek::Neighbor;
using lumek::NSG;

namespace {

// A builder whose result_graph is the given rows (R = row width), over 1-D points at `pos`.
NSG crafted(const std::vector<float>& pos, const std::vector<std::vector<int>>& rows, int R, int L) {
  NSG g(1, "L2", R, L);
  g.n = static_cast<int>(pos.size());
  g.data = const_cast<float*>(pos.data());
  g.ep = 0;
  g.result_graph = lumek::Graph<int>(g.n, R);
  for (int i = 0; i < g.n; ++i)
    for (size_t s = 0; s < rows[i].size(); ++s) g.result_graph.row(i)[s] = rows[i][s];
  return g;
}

// Every row holds ids in [0, N) and no self edge, then only -1.
bool rows_well_formed(const lumek::Graph<int>& g) {
  for (int i = 0; i < g.N; ++i) {
    const int* row = g.row(i);
    int d = 0;
    while (d < g.K && row[d] != -1) {
      if (row[d] < 0 || row[d] >= g.N || row[d] == i) return false;
      ++d;
    }
    for (int s = d; s < g.K; ++s)
      if (row[s] != -1) return false;
  }
  return true;
}

}  // namespace

LUMEK_TEST(nsg_pool_insertion) {
  struct Case {
    std::vector<float> dist;  // sorted pool of P entries, ids 100, 101, ...
    int id;
    float d;
    int expect;  // returned position; P + 1 = not inserted
  };
  const Case cases[] = {
      {{1, 2, 2, 3, 5}, 9, 0.5f, 0},   // nearer than all: front
      {{1, 2, 2, 3, 5}, 9, 2.5f, 3},   // between
      {{1, 2, 2, 3, 5}, 9, 2.0f, 3},   // equal distances: after the equal run
      {{1, 2, 2, 3, 5}, 101, 2.0f, 6},  // the same id at its distance: refused
      {{1, 2, 2, 3, 5}, 102, 2.0f, 6},
      {{1, 2, 2, 3, 5}, 9, 4.0f, 4},   // just before the last
      {{1, 1}, 9, 1.0f, 1},
  };
  for (const Case& c : cases) {
    const int P = static_cast<int>(c.dist.size());
    std::vector<Neighbor> pool(static_cast<size_t>(P) + 1);
    for (int i = 0; i < P; ++i) pool[i] = Neighbor(100 + i, c.dist[i], false);
    const std::vector<Neighbor> before = pool;
    const int got = NSG::InsertIntoPool(pool.data(), P, Neighbor(c.id, c.d, true));
    CHECK_EQ(got, c.expect);
    if (got > P) {
      for (int i = 0; i < P; ++i) CHECK_EQ(pool[i].id, before[i].id);
      continue;
    }
    CHECK_EQ(pool[got].id, c.id);
    CHECK(pool[got].flag);
    for (int i = 0; i < got; ++i) CHECK_EQ(pool[i].id, before[i].id);
    for (int i = got; i < P; ++i) CHECK_EQ(pool[i + 1].id, before[i].id);
    for (int i = 1; i <= P; ++i) CHECK(pool[i - 1].distance <= pool[i].distance);
  }
}

LUMEK_TEST(nsg_search_on_a_path) {
  // Points at 0, 1, ..., 29 on a line, each linked to its two neighbours.
  const int n = 30;
  std::vector<float> pos(n);
  std::vector<std::vector<int>> rows(n);
  for (int i = 0; i < n; ++i) {
    pos[i] = static_cast<float>(i);
    if (i + 1 < n) rows[i].push_back(i + 1);
    if (i > 0) rows[i].push_back(i - 1);
  }
  NSG g = crafted(pos, rows, 2, 4);
  const float query = 21.2f;
  for (int start : {0, 29, 13}) {
    lumek::NodeFlags visited(n);
    std::vector<Neighbor> result;
    std::vector<lumek::Node> fullset;
    g.search_on_graph<true>(&query, g.result_graph, visited, start, 3, result, fullset);
    CHECK_EQ(result.size(), size_t{4});
    CHECK_EQ(result[0].id, 21);
    CHECK_EQ(result[1].id, 22);
    CHECK_EQ(result[2].id, 20);
    std::set<int> seen;
    for (const auto& f : fullset) {
      CHECK(seen.insert(f.id).second);  // each node evaluated once
      CHECK(visited.test(f.id));
      CHECK_EQ(f.dist, (pos[f.id] - query) * (pos[f.id] - query));
    }
    // The non-collecting variant finds the same and leaves the list alone.
    lumek::NodeFlags again(n);
    std::vector<Neighbor> result2;
    std::vector<lumek::Node> untouched;
    g.search_on_graph<false>(&query, g.result_graph, again, start, 3, result2, untouched);
    CHECK(untouched.empty());
    for (int i = 0; i < 3; ++i) CHECK_EQ(result2[i].id, result[i].id);
  }
}

LUMEK_TEST(nsg_repair_when_every_reached_row_is_full) {
  // R = 1: 0 -> 1 -> 2 -> 0 is closed and full; 3 -> 4 -> 5 -> 3 cannot be reached.
  const std::vector<float> pos = {0, 1, 2, 10, 11, 12};
  NSG g = crafted(pos, {{1}, {2}, {0}, {4}, {5}, {3}}, 1, 3);
  g.repair_connectivity();
  CHECK_EQ(lumek_test::reachable_from(g.result_graph, 0), 6);
  CHECK(rows_well_formed(g.result_graph));
}

LUMEK_TEST(nsg_repair_attaches_only_to_reached_nodes) {
  // 0 <-> 1 reach each other; 2 and 3 have no edges and 3 is 2's nearest node. Attaching 2 to
  // 3 would leave both unreachable from 0.
  const std::vector<float> pos = {0, 1, 10, 10.5f};
  NSG g = crafted(pos, {{1}, {0}, {}, {}}, 2, 4);
  g.repair_connectivity();
  CHECK_EQ(lumek_test::reachable_from(g.result_graph, 0), 4);
  CHECK(rows_well_formed(g.result_graph));
}

LUMEK_TEST(nsg_repair_random_graphs) {
  std::mt19937 rng(9);
  for (int trial = 0; trial < 20; ++trial) {
    const int n = 120, R = 1 + trial % 4;
    std::vector<float> pos(n);
    for (float& p : pos) p = static_cast<float>(rng() % 1000);
    // Nodes below `closed` link only among themselves, most rows full; the rest link anywhere.
    const int closed = 10 + static_cast<int>(rng() % 60);
    std::vector<std::vector<int>> rows(n);
    for (int i = 0; i < n; ++i) {
      const int lo = 0, hi = i < closed ? closed : n;
      const int deg = (i < closed && trial % 2 == 0) ? R : static_cast<int>(rng() % (R + 1));
      std::set<int> used;
      while (static_cast<int>(rows[i].size()) < deg && static_cast<int>(used.size()) < hi - lo - 1) {
        const int v = lo + static_cast<int>(rng() % (hi - lo));
        if (v == i || !used.insert(v).second) continue;
        rows[i].push_back(v);
      }
    }
    NSG g = crafted(pos, rows, R, 1 + static_cast<int>(rng() % 20));
    g.repair_connectivity();
    CHECK_EQ(lumek_test::reachable_from(g.result_graph, 0), n);
    CHECK(rows_well_formed(g.result_graph));
  }
}

LUMEK_TEST(nsg_build_reaches_every_node_and_repeats) {
  const int n = 2500, dim = 10;
  auto data = lumek_test::clustered(n, dim, 25, 7);
  lumek_test::single_threaded([&] {
    for (const char* metric : {"L2", "IP"}) {
      NSG a(dim, metric, 12, 40), b(dim, metric, 12, 40);
      a.Build(data.data(), n);
      b.Build(data.data(), n);
      lumek::Graph<int> g = a.GetGraph();
      CHECK(lumek_test::same_graph(g, b.GetGraph()));
      CHECK_EQ(g.N, n);
      CHECK_EQ(g.K, 12);
      CHECK((g.eps == std::vector<int>{a.ep}));
      CHECK(g.layers == nullptr);
      CHECK(rows_well_formed(g));
      CHECK_EQ(lumek_test::reachable_from(g, a.ep), n);
    }
  });
}

LUMEK_TEST(nsg_limits_refused) {
  CHECK_THROWS(NSG(0, "L2", 32, 300));
  CHECK_THROWS(NSG(8, "cosine", 32, 300));
  CHECK_THROWS(NSG(8, "L2", 0, 300));
  CHECK_THROWS(NSG(8, "L2", 32, 0));
  std::vector<float> data(200 * 8, 0.5f);
  NSG small_pool(8, "L2", 32, 300);
  CHECK_THROWS(small_pool.Build(data.data(), 200));  // n < L
  CHECK(small_pool.result_graph.data == nullptr);
  NSG too_few(8, "L2", 32, 50);
  CHECK_THROWS(too_few.Build(data.data(), 100));  // NN-descent needs more than 100 points
  CHECK_THROWS(too_few.GetGraph());
}

LUMEK_TEST(nsg_duplicate_vectors_get_no_self_edges) {
  // Every vector twice: a point and its copy are both at distance 0 from it, in either order.
  const int half = 400, dim = 6;
  auto base = lumek_test::clustered(half, dim, 8, 12);
  std::vector<float> data(base);
  data.insert(data.end(), base.begin(), base.end());
  NSG g(dim, "L2", 10, 30);
  g.Build(data.data(), 2 * half);
  lumek::Graph<int> graph = g.GetGraph();
  CHECK(rows_well_formed(graph));
  CHECK_EQ(lumek_test::reachable_from(graph, g.ep), 2 * half);
}
