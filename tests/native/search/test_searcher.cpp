// The graph walk through the searcher interface: seeding, row ends, result padding, the
// upper-level descent, traced records and agreement between instruction-set levels.
#include <algorithm>
#include <climits>
#include <cmath>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "../harness.h"
#include "lumek/simd/isa.h"
#include "lumek/search/searcher_base.h"

using lumek::Graph;
using lumek::SearcherBase;
using lumek::Trace;
using lumek::UpperLayers;

namespace {

constexpr int kSeed = 1061109567;

struct Fixture {
  std::unique_ptr<SearcherBase> s;
  int ef;
};

Fixture make(const Graph<int>& g, const std::vector<float>& data, int dim, int ef, const char* metric = "L2",
             int level = 0) {
  Fixture f{lumek::create_searcher(g, metric, level), ef};
  CHECK(f.s != nullptr);
  f.s->SetData(data.data(), static_cast<int>(data.size()) / dim, dim);
  f.s->SetEf(ef);
  return f;
}

std::vector<int> search(const Fixture& f, const float* q) {
  std::vector<int> dst(static_cast<size_t>(f.ef), 12345);
  f.s->Search(q, 1, dst.data(), false);
  return dst;
}

std::vector<int> trace_search(const Fixture& f, const float* q, std::vector<Trace>& trace) {
  std::vector<int> dst(static_cast<size_t>(f.ef), 12345);
  trace = f.s->TraceSearch(q, 1, dst.data());
  return dst;
}

bool same(const Trace& a, const Trace& b) { return a.parent == b.parent && a.node == b.node && a.dist == b.dist; }

// Five nodes on a line at 1, 2, 3, 4 and 0.5, entry 0. Row 0 holds -1 in slot 3, so node 4
// (the nearest) sits behind the end of the row and is never reached.
Graph<int> row_end_graph() {
  Graph<int> g(5, 5);
  const int row0[5] = {1, 2, 3, -1, 4};
  for (int i = 0; i < 5; ++i) g.row(0)[i] = row0[i];
  g.row(1)[0] = 0;
  g.row(4)[0] = 0;
  g.eps = {0};
  return g;
}

}  // namespace

LUMEK_TEST(search_stops_a_row_at_its_first_empty_slot_and_pads_with_minus_one) {
  Fixture f = make(row_end_graph(), {1, 2, 3, 4, 0.5f}, 1, 5);
  const float q = 0.0f;
  CHECK((search(f, &q) == std::vector<int>{0, 1, 2, 3, -1}));
  // ef 8 above the 5 nodes: the 5 slots and a closing -1 are written, the rest left alone.
  Fixture wide = make(row_end_graph(), {1, 2, 3, 4, 0.5f}, 1, 8);
  CHECK_EQ(wide.s->Width(), 6);
  CHECK((search(wide, &q) == std::vector<int>{0, 1, 2, 3, -1, -1, 12345, 12345}));
}

LUMEK_TEST(trace_records_seeds_then_each_evaluation_once) {
  Fixture f = make(row_end_graph(), {1, 2, 3, 4, 0.5f}, 1, 8);
  const float q = 0.0f;
  std::vector<Trace> trace;
  std::vector<int> ids = trace_search(f, &q, trace);
  CHECK((ids == search(f, &q)));
  // Node 1's row leads back to 0, which is already visited: no record.
  const std::vector<Trace> want = {{kSeed, 0, 1}, {0, 1, 4}, {0, 2, 9}, {0, 3, 16}};
  CHECK_EQ(trace.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) CHECK(same(trace[i], want[i]));
}

LUMEK_TEST(trace_seeds_from_entry_points_in_distance_order) {
  // Ten nodes without edges; entry points 5 and 9 at squared distances 2.7 and 1.2.
  std::vector<float> data(10);
  for (int i = 0; i < 10; ++i) data[i] = 100.0f + static_cast<float>(i);
  data[5] = std::sqrt(2.7f);
  data[9] = std::sqrt(1.2f);
  Graph<int> g(10, 2);
  g.eps = {5, 9};
  Fixture f = make(g, data, 1, 4);
  const float q = 0.0f;
  std::vector<Trace> trace;
  std::vector<int> ids = trace_search(f, &q, trace);
  CHECK_EQ(trace.size(), 2u);
  CHECK(same(trace[0], Trace{kSeed, 9, 1}));
  CHECK(same(trace[1], Trace{kSeed, 5, 2}));
  CHECK((ids == std::vector<int>{9, 5, -1, -1}));
}

LUMEK_TEST(trace_distances_truncate_toward_zero_and_saturate_to_int_min) {
  Graph<int> g(2, 1);
  g.eps = {0, 1};
  const float q = 1.0f;
  // Inner product: vector 3.9 gives -3.9, recorded as -3; vector -2.5 gives 2.5, recorded as 2.
  Fixture ip = make(g, {3.9f, -2.5f}, 1, 2, "IP");
  std::vector<Trace> trace;
  trace_search(ip, &q, trace);
  CHECK_EQ(trace.size(), 2u);
  CHECK(same(trace[0], Trace{kSeed, 0, -3}));
  CHECK(same(trace[1], Trace{kSeed, 1, 2}));
  // A squared distance of about 3.0e9 does not fit in int32.
  Fixture l2 = make(g, {1.0f + std::sqrt(3.0e9f), 1.5f}, 1, 2);
  trace_search(l2, &q, trace);
  CHECK(same(trace[0], Trace{kSeed, 1, 0}));
  CHECK(same(trace[1], Trace{kSeed, 0, INT_MIN}));
}

LUMEK_TEST(upper_levels_descend_to_a_single_seed) {
  // Nodes at 10, 5, 1, 3; no bottom edges, so the result is the seed alone.
  Graph<int> g(4, 2);
  g.layers = std::make_unique<UpperLayers>(4, 1, 0);
  UpperLayers& up = *g.layers;
  up.levels = {2, 2, 1, 1};
  up.lists[0] = {3, 1};  // level 1: node 3, level 2: node 1
  up.lists[1] = {2, 0};
  up.lists[2] = {1};
  up.lists[3] = {0};
  Fixture f = make(g, {10, 5, 1, 3}, 1, 3);
  const float q = 0.0f;
  std::vector<Trace> trace;
  std::vector<int> ids = trace_search(f, &q, trace);
  // Level 2 moves 0 -> 1, level 1 moves 1 -> 2; the descent itself is not recorded.
  CHECK((ids == std::vector<int>{2, -1, -1}));
  CHECK_EQ(trace.size(), 1u);
  CHECK(same(trace[0], Trace{kSeed, 2, 1}));
}

LUMEK_TEST(upper_level_descent_does_not_move_on_equal_distance) {
  Graph<int> g(3, 1);
  g.layers = std::make_unique<UpperLayers>(3, 2, 0);
  g.layers->levels = {1, 1, 0};
  g.layers->lists[0] = {1, -1};
  g.layers->lists[1] = {0, 2};
  Fixture f = make(g, {2, -2, 0.5f}, 1, 2);
  const float q = 0.0f;
  // Node 1 is exactly as far as the entry node 0, so the walk stays at 0 and never sees node 2.
  CHECK((search(f, &q) == std::vector<int>{0, -1}));
}

LUMEK_TEST(upper_levels_with_a_bare_entry_node_seed_it_alone) {
  Graph<int> g(3, 2);
  g.row(1)[0] = 2;
  g.layers = std::make_unique<UpperLayers>(3, 2, 1);  // every node has 0 upper levels
  g.eps = {0};                                         // ignored when upper levels exist
  Fixture f = make(g, {0.1f, 3, 2}, 1, 3);
  const float q = 0.0f;
  CHECK((search(f, &q) == std::vector<int>{2, 1, -1}));
}

LUMEK_TEST(every_instruction_set_level_walks_the_same_way) {
  // 400 random 37-d points, 12 random neighbours each, two entry points.
  const int n = 400, dim = 37, k = 12;
  std::mt19937 rng(11);
  std::normal_distribution<float> normal;
  std::vector<float> data(static_cast<size_t>(n) * dim);
  for (float& x : data) x = normal(rng);
  Graph<int> g(n, k);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < k - static_cast<int>(i % 3); ++j) g.row(i)[j] = static_cast<int>(rng() % n);
  g.eps = {7, 300};
  const lumek::Isa saved = lumek::active_isa();
  std::vector<std::vector<int>> ids_per_level;
  std::vector<std::vector<Trace>> traces_per_level;
  for (int level = 0; level <= static_cast<int>(lumek::cpu_isa()); ++level) {
    lumek::set_active_isa(static_cast<lumek::Isa>(level));
    for (const char* metric : {"L2", "IP"}) {
      Fixture f = make(g, data, dim, 20, metric);
      for (int qi = 0; qi < 20; ++qi) {
        std::vector<Trace> trace;
        const float* q = data.data() + static_cast<size_t>(qi * 17) * dim;
        std::vector<int> ids = trace_search(f, q, trace);
        CHECK((ids == search(f, q)));
        ids_per_level.push_back(ids);
        traces_per_level.push_back(trace);
      }
    }
  }
  lumek::set_active_isa(saved);
  const size_t per_level = 40;
  for (size_t i = per_level; i < ids_per_level.size(); ++i) {
    CHECK((ids_per_level[i] == ids_per_level[i % per_level]));
    CHECK_EQ(traces_per_level[i].size(), traces_per_level[i % per_level].size());
    for (size_t t = 0; t < traces_per_level[i].size(); ++t)
      CHECK(same(traces_per_level[i][t], traces_per_level[i % per_level][t]));
  }
}

LUMEK_TEST(concurrent_searches_on_one_searcher_match_serial_ones) {
  const int n = 2000, dim = 20, k = 10, nq = 300;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal;
  std::vector<float> data(static_cast<size_t>(n) * dim), queries(static_cast<size_t>(nq) * dim);
  for (float& x : data) x = normal(rng);
  for (float& x : queries) x = normal(rng);
  Graph<int> g(n, k);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < k; ++j) g.row(i)[j] = static_cast<int>(rng() % n);
  g.eps = {0, 1000};
  Fixture f = make(g, data, dim, 24);
  std::vector<std::vector<int>> serial;
  std::vector<std::vector<Trace>> serial_traces(nq);
  for (int q = 0; q < nq; ++q) {
    serial.push_back(search(f, queries.data() + static_cast<size_t>(q) * dim));
    trace_search(f, queries.data() + static_cast<size_t>(q) * dim, serial_traces[q]);
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int rep = 0; rep < 3; ++rep)
        for (int q = (t * 37) % nq, c = 0; c < nq; ++c, q = (q + 1) % nq) {
          const float* query = queries.data() + static_cast<size_t>(q) * dim;
          std::vector<Trace> trace;
          if (search(f, query) != serial[q] || trace_search(f, query, trace) != serial[q] ||
              trace.size() != serial_traces[q].size())
            ++mismatches[t];
        }
    });
  for (auto& th : threads) th.join();
  for (int m : mismatches) CHECK_EQ(m, 0);
}

LUMEK_TEST(factory_refuses_unknown_levels_and_metrics) {
  Graph<int> g(2, 1);
  g.eps = {0};
  CHECK_THROWS(lumek::create_searcher(g, "L2", 7));
  CHECK_THROWS(lumek::create_searcher(g, "IP", -1));
  CHECK_THROWS(lumek::create_searcher(g, "cosine", 0));
}

namespace {

// n random points of dim floats with `degree` random neighbours each (ids may repeat in a row).
struct RandomGraph {
  Graph<int> graph;
  std::vector<float> data;
  int dim;
};

RandomGraph random_graph(int n, int dim, int degree, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  RandomGraph r{Graph<int>(n, degree), std::vector<float>(static_cast<size_t>(n) * dim), dim};
  for (float& x : r.data) x = normal(rng);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < degree; ++j) r.graph.row(i)[j] = static_cast<int>(rng() % static_cast<unsigned>(n));
  return r;
}

// Search and TraceSearch into a buffer of `slots` ids pre-filled with 12345.
std::vector<int> search_into(const SearcherBase& s, const float* q, int k, size_t slots, bool traced,
                             std::vector<Trace>* trace = nullptr) {
  std::vector<int> dst(slots, 12345);
  if (traced) {
    *trace = s.TraceSearch(q, k, dst.data());
  } else {
    s.Search(q, k, dst.data(), false);
  }
  return dst;
}

}  // namespace

// A width far above the data searches exactly as ef = nb: the same ids and traces, nb ids and a
// closing -1 written, whatever the quantizer level, and nothing sized by ef.
LUMEK_TEST(a_width_above_the_nodes_searches_as_the_number_of_nodes) {
  const int n = 300;
  RandomGraph r = random_graph(n, 24, 8, 21);
  r.graph.eps = {4, 150};
  struct Case {
    int ef;
    int width;
  };
  const Case cases[] = {{n + 1, n + 1}, {1000000000, n + 1}, {INT_MAX, n + 1}};
  for (int level = 0; level <= 3; ++level) {
    for (const char* metric : {"L2", "IP"}) {
      Fixture exact = make(r.graph, r.data, r.dim, n, metric, level);
      CHECK_EQ(exact.s->Width(), n);
      for (const Case& c : cases) {
        Fixture wide = make(r.graph, r.data, r.dim, c.ef, metric, level);
        CHECK_EQ(wide.s->Width(), c.width);
        for (int qi = 0; qi < 5; ++qi) {
          const float* q = r.data.data() + static_cast<size_t>(qi * 31) * r.dim;
          for (bool traced : {false, true}) {
            std::vector<Trace> want_trace, got_trace;
            std::vector<int> want = search_into(*exact.s, q, 10, n + 2, traced, &want_trace);
            std::vector<int> got = search_into(*wide.s, q, 10, n + 2, traced, &got_trace);
            CHECK_EQ(want[n], 12345);
            CHECK(std::equal(want.begin(), want.begin() + n, got.begin()));
            CHECK_EQ(got[n], -1);
            CHECK_EQ(got[n + 1], 12345);
            CHECK_EQ(got_trace.size(), want_trace.size());
            for (size_t t = 0; t < got_trace.size(); ++t) CHECK(same(got_trace[t], want_trace[t]));
          }
        }
      }
    }
  }
}

// k above the width: the ids past the width are -1, and nothing beyond k is written.
LUMEK_TEST(search_pads_to_k_past_its_width) {
  RandomGraph r = random_graph(20, 4, 3, 5);
  r.graph.eps = {0};
  for (int ef : {7, 100}) {
    Fixture f = make(r.graph, r.data, r.dim, ef);
    const int width = f.s->Width();
    CHECK_EQ(width, ef == 7 ? 7 : 21);
    const int k = width + 4;
    std::vector<int> ids = search_into(*f.s, r.data.data(), k, static_cast<size_t>(k) + 1, false);
    for (int i = width; i < k; ++i) CHECK_EQ(ids[i], -1);
    CHECK_EQ(ids[k], 12345);
  }
}

// An entry point listed several times is seeded once: no id repeats in any result, and the
// walk is the one of the list without repeats, at every quantizer level and metric.
LUMEK_TEST(repeated_entry_points_are_seeded_once) {
  const int n = 60;
  RandomGraph r = random_graph(n, 8, 4, 9);
  struct Case {
    std::vector<int> repeated;
    std::vector<int> unique;
  };
  const Case cases[] = {{{3, 3, 3}, {3}}, {{5, 9, 5, 9, 5}, {5, 9}}, {{0, 1, 0}, {0, 1}}};
  for (const Case& c : cases) {
    Graph<int> rep(r.graph), uni(r.graph);
    rep.eps = c.repeated;
    uni.eps = c.unique;
    for (int level = 0; level <= 3; ++level) {
      for (const char* metric : {"L2", "IP"}) {
        Fixture a = make(rep, r.data, r.dim, 16, metric, level);
        Fixture b = make(uni, r.data, r.dim, 16, metric, level);
        for (int qi = 0; qi < 4; ++qi) {
          const float* q = r.data.data() + static_cast<size_t>(qi * 13) * r.dim;
          for (bool traced : {false, true}) {
            std::vector<Trace> ta, tb;
            std::vector<int> ids = search_into(*a.s, q, 16, 16, traced, &ta);
            CHECK((ids == search_into(*b.s, q, 16, 16, traced, &tb)));
            std::vector<int> found;
            for (int id : ids)
              if (id != -1) found.push_back(id);
            std::sort(found.begin(), found.end());
            CHECK(std::adjacent_find(found.begin(), found.end()) == found.end());
            CHECK_EQ(ta.size(), tb.size());
          }
        }
      }
    }
  }
}
