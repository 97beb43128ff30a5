/*
 * Tests NN-descent from its parts up to the finished graph. Drawing distinct ids and offering a
 * candidate to one list come first, then the state left by Init and by each Join and Update round.
 * The later tests run the whole sequence of Init, Descent and Extract, which moves the result from
 * the per-point nodes into the graph, and compare it with brute force. Checks of exact
 * repeatability run single-threaded, while the concurrent test checks only what must hold under
 * any interleaving.
 */
#include <algorithm>
#include <cmath>
#include <random>
#include <memory>
#include <set>
#include <thread>

#include "../harness.h"
#include "builder_data.h"
#include "lumek/builder/knn.h"
#include "lumek/builder/nndescent.h"
#include "lumek/common/random.h"

using lumek::NNDescent;

namespace {

// An NN-descent over `data` with the builders' settings, not yet initialised.
std::unique_ptr<NNDescent> make_nnd(const std::vector<float>& data, int n, int dim, const char* metric = "L2") {
  // The builder keeps a pointer into the vector, so the caller's data must outlive it.
  auto nnd = std::make_unique<NNDescent>(dim, metric);
  nnd->data = data.data();
  nnd->n = n;
  nnd->K = 64;
  nnd->L = 114;
  return nnd;
}

// A max-heap keeps the farthest candidate at the front, which is the entry to compare an offer
// with and the first to be replaced.
bool is_max_heap(const NNDescent::CandidateList& c) { return std::is_heap(c.begin(), c.end()); }

}  // namespace

LUMEK_TEST(gen_random_draws_distinct_ids_in_range) {
  std::mt19937 engine(5);
  // Most pairs leave just one id undrawn, such as 20 ids out of 21, where repeated draws are
  // hardest to avoid. The pair 100 of 5000 covers the sparse case.
  const int cases[][2] = {{1, 2}, {20, 21}, {10, 11}, {100, 101}, {100, 5000}, {50, 60}};
  for (const auto& c : cases) {
    const int size = c[0], N = c[1];
    for (int rep = 0; rep < 50; ++rep) {
      std::vector<int> out(static_cast<size_t>(size));
      lumek::GenRandom(engine, out.data(), size, N);
      std::set<int> distinct(out.begin(), out.end());
      CHECK_EQ(distinct.size(), static_cast<size_t>(size));
      // The set is ordered, so checking its smallest and largest members bounds them all.
      CHECK(*distinct.begin() >= 0);
      CHECK(*distinct.rbegin() < N);
    }
  }
}

LUMEK_TEST(nndescent_insertion_rule) {
  // Insert is given the distance, so this test needs no vectors. One record is enough, because the
  // offered ids are never looked up as points here.
  NNDescent nnd(1, "L2");
  nnd.L = 3;
  nnd.ResetNodes(1);
  auto& c = nnd.nodes[0].candidates;
  // A multiset keeps repeated ids visible, where a set would hide a duplicate entry.
  auto ids_of = [&] {
    std::multiset<int> s;
    for (const auto& e : c) s.insert(e.id);
    return s;
  };
  nnd.Insert(0, 5, 2.0f);
  nnd.Insert(0, 6, 4.0f);  // beyond the current largest (2): refused
  // The offer is refused although only one of three places is taken, so spare room does not let a
  // farther candidate in.
  CHECK_EQ(c.size(), size_t{1});
  nnd.Insert(0, 7, 1.0f);
  nnd.Insert(0, 5, 2.0f);  // already present
  nnd.Insert(0, 8, 2.0f);  // equal to the largest: accepted
  CHECK((ids_of() == std::multiset<int>{5, 7, 8}));
  CHECK(is_max_heap(c));
  CHECK_EQ(c.front().distance, 2.0f);
  // A full list: an offer at exactly the largest distance replaces one largest entry.
  nnd.Insert(0, 9, 2.0f);
  auto s = ids_of();
  CHECK_EQ(s.size(), size_t{3});
  // Ids 5 and 8 tie at distance 2, so either may be the one replaced and the test accepts both
  // outcomes.
  CHECK(s.count(9) == 1 && s.count(7) == 1 && s.count(5) + s.count(8) == 1);
  // Nearer offers push the two entries at 2 out.
  nnd.Insert(0, 10, 0.5f);
  nnd.Insert(0, 11, 0.25f);
  // Offer 10 at 0.5 evicts one entry at 2 and offer 11 at 0.25 evicts the other, leaving distances
  // 1, 0.5 and 0.25. Evicted ids must leave the id set too, or it would disagree with the list.
  CHECK((ids_of() == std::multiset<int>{7, 10, 11}));
  CHECK_EQ(c.front().distance, 1.0f);
  CHECK(is_max_heap(c));
  for (const auto& e : c) CHECK(e.flag);
  // The id set holds exactly the listed ids, and the bound is the heap top.
  for (int id = 0; id < 16; ++id) CHECK_EQ(nnd.Holds(0, id), ids_of().count(id) == 1);
  CHECK_EQ(nnd.Bound(0), 1.0f);
}

// Offers from several threads at once (the join's pattern: a lock-free bound and id-set check,
// then the insertion under the record's lock) leave every list consistent. Run under
// ThreadSanitizer by scripts/tsan.sh nndescent_concurrent.
LUMEK_TEST(nndescent_concurrent_offers_keep_lists_consistent) {
  NNDescent nnd(1, "L2");
  nnd.L = 8;
  const int points = 40;
  nnd.ResetNodes(points);
  // The distance of a pair is a fixed function of it, as in a join.
  auto dist = [](int u, int x) { return static_cast<float>((u * 7919 + x * 104729) % 1000) / 10.0f; };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has its own generator, since sharing one would itself be a data race. The
      // seeds fix what each thread offers, but not how the offers interleave.
      std::mt19937 rng(static_cast<unsigned>(t));
      for (int k = 0; k < 20000; ++k) {
        const int u = static_cast<int>(rng() % points);
        const int x = static_cast<int>(rng() % points);
        // The distance depends on the order of the pair: dist(1, 2) is 37.7 and dist(2, 1) is
        // 56.7. An entry stored under the wrong record would therefore usually show.
        if (x != u) nnd.Insert(u, x, dist(u, x));
      }
    });
  }
  // All threads must finish before the lists are read, because the checks below take no locks.
  for (std::thread& th : threads) th.join();
  for (int u = 0; u < points; ++u) {
    const auto& c = nnd.nodes[u].candidates;
    CHECK(!c.empty() && c.size() <= 8);
    CHECK(is_max_heap(c));
    CHECK_EQ(nnd.Bound(u), c.front().distance);
    std::set<int> ids;
    for (const auto& e : c) {
      ids.insert(e.id);
      // Recomputing the distance from the stored id catches an entry whose id and distance came
      // from different offers.
      CHECK_EQ(e.distance, dist(u, e.id));
    }
    // Fewer distinct ids than entries would mean that two threads both inserted the same id.
    CHECK_EQ(ids.size(), c.size());
    for (int x = 0; x < points; ++x) CHECK_EQ(nnd.Holds(u, x), ids.count(x) == 1);
  }
}

LUMEK_TEST(nndescent_init_lists) {
  const int n = 300, dim = 4;
  auto data = lumek_test::clustered(n, dim, 5, 1);
  auto owned = make_nnd(data, n, dim);
  NNDescent& nnd = *owned;
  nnd.Init();
  CHECK_EQ(nnd.nodes.size(), static_cast<size_t>(n));
  int self_drawn = 0;
  for (int i = 0; i < n; ++i) {
    const auto& node = nnd.nodes[i];
    CHECK_EQ(nnd.NewList(i).size(), static_cast<size_t>(2 * nnd.S));
    CHECK_EQ(nnd.OldList(i).size(), size_t{0});
    CHECK_EQ(node.sampled, nnd.S);
    // S draws; a point drawn as its own neighbour is skipped.
    CHECK(node.candidates.size() == static_cast<size_t>(nnd.S) ||
          node.candidates.size() == static_cast<size_t>(nnd.S - 1));
    if (node.candidates.size() == static_cast<size_t>(nnd.S - 1)) ++self_drawn;
    // Reserving L places up front lets a list grow to its cap without moving its storage.
    CHECK(node.candidates.capacity() >= static_cast<size_t>(nnd.L));
    CHECK(is_max_heap(node.candidates));
    std::set<int> ids;
    for (const auto& e : node.candidates) {
      CHECK(e.id != i);
      CHECK(e.flag);
      CHECK_EQ(e.distance, lumek::L2SqrRef(&data[static_cast<size_t>(i) * dim], &data[static_cast<size_t>(e.id) * dim], dim));
      ids.insert(e.id);
    }
    CHECK_EQ(ids.size(), node.candidates.size());
  }
  // With 300 points and 10 draws each, some point draws itself (expected about 10).
  CHECK(self_drawn > 0);
}

LUMEK_TEST(nndescent_update_caps_lists) {
  const int n = 400, dim = 4;
  auto data = lumek_test::clustered(n, dim, 4, 2);
  auto owned = make_nnd(data, n, dim);
  NNDescent& nnd = *owned;
  // A small R makes the caps tight: an old list may hold 6 ids, and the new list of a node with
  // sampled at 10 may hold 13.
  nnd.R = 3;
  nnd.Init();
  for (int it = 0; it < 4; ++it) {
    // Join offers candidates from the current lists and Update then rebuilds those lists, so the
    // caps are checked again after each round.
    nnd.Join();
    nnd.Update();
    for (int u = 0; u < n; ++u) {
      const auto& node = nnd.nodes[u];
      CHECK(nnd.OldList(u).size() <= static_cast<size_t>(2 * nnd.R));
      CHECK(nnd.NewList(u).size() <= static_cast<size_t>(node.sampled + nnd.R));
      // Forward entries are u's own candidates, reverse ones the points that list u: never u.
      for (const lumek::NNDescent::IdSpan& list : {nnd.NewList(u), nnd.OldList(u)})
        for (int id : list) CHECK(id >= 0 && id < n && id != u);
      CHECK(node.candidates.size() <= static_cast<size_t>(nnd.L));
      CHECK(is_max_heap(node.candidates));
    }
  }
}

LUMEK_TEST(nndescent_limits_refused) {
  struct Case {
    long long n;
    int K, S, R, L, iterations;
  };
  // Each row breaks a limit. In the third, S = 65 with 130 points would make the 2 * S ids of a
  // new list use up every point; in the fourth, K equals n.
  const Case bad[] = {{100, 64, 10, 100, 114, 10}, {50, 10, 10, 100, 20, 10},  {130, 10, 65, 100, 20, 10},
                      {150, 150, 10, 100, 200, 10}, {500, 0, 10, 100, 114, 10}, {500, 64, 0, 100, 114, 10},
                      {500, 64, 10, 0, 114, 10},    {500, 64, 10, 100, 0, 10},   {500, 64, 10, 100, 114, -1}};
  for (const Case& c : bad) CHECK_THROWS(NNDescent::CheckLimits(c.n, c.K, c.S, c.R, c.L, c.iterations));
  // The accepted calls sit on the edge: 101 points pass where 100 do not, and zero iterations pass
  // where -1 does not.
  NNDescent::CheckLimits(101, 64, 10, 100, 114, 10);
  NNDescent::CheckLimits(65 + 36, 64, 10, 100, 114, 0);
  CHECK_THROWS(NNDescent(0, "L2"));
  CHECK_THROWS(NNDescent(8, "cosine"));
  // Init refuses before creating any record.
  std::vector<float> data(100 * 4, 1.0f);
  auto owned = make_nnd(data, 100, 4);
  NNDescent& nnd = *owned;
  CHECK_THROWS(nnd.Init());
  CHECK(nnd.nodes.empty());
}

LUMEK_TEST(nndescent_one_thread_is_repeatable_and_accurate) {
  const int n = 1500, dim = 12;
  auto data = lumek_test::clustered(n, dim, 15, 3);
  // With several threads the order of offers can change which of two tied candidates stays, so
  // identical graphs are required of one thread only.
  lumek_test::single_threaded([&] {
    for (const char* metric : {"L2", "IP"}) {
      lumek::Graph<int> first, second;
      for (lumek::Graph<int>* out : {&first, &second}) {
        auto owned = make_nnd(data, n, dim, metric);
        NNDescent& nnd = *owned;
        nnd.Init();
        nnd.Descent();
        nnd.Extract();
        CHECK(nnd.nodes.empty());
        *out = std::move(nnd.graph);
      }
      CHECK(lumek_test::same_graph(first, second));
      CHECK_EQ(first.K, 64);
      // Nearest first, and against the exact 64 nearest neighbours.
      const bool ip = std::string(metric) == "IP";
      auto d = [&](int a, int b) {
        const float* x = &data[static_cast<size_t>(a) * dim];
        const float* y = &data[static_cast<size_t>(b) * dim];
        return ip ? lumek::InvIPRef(x, y, dim) : lumek::L2SqrRef(x, y, dim);
      };
      long hits = 0;
      for (int i = 0; i < n; ++i) {
        const int* row = first.row(i);
        for (int s = 1; s < 64; ++s) CHECK(d(i, row[s - 1]) <= d(i, row[s]));
        std::vector<std::pair<float, int>> all;
        for (int j = 0; j < n; ++j)
          if (j != i) all.emplace_back(d(i, j), j);
        // This puts the 64th smallest distance at index 63 without sorting the rest. The point
        // itself was left out of the candidates.
        std::nth_element(all.begin(), all.begin() + 63, all.end());
        const float kth = all[63].first;
        // Hits are counted by distance and not by id, so a neighbour tied with the 64th counts as
        // correct. A recall above 0.95 needs more than 91200 hits out of 96000.
        for (int s = 0; s < 64; ++s) hits += d(i, row[s]) <= kth;
      }
      const double recall = static_cast<double>(hits) / (64.0 * n);
      CHECK(recall > 0.95);
    }
  });
}

LUMEK_TEST(knn_ignores_m_and_l) {
  const int n = 700, dim = 8;
  auto data = lumek_test::clustered(n, dim, 6, 4);
  lumek_test::single_threaded([&] {
    // The two builders differ only in their last two arguments, so equal graphs show that neither
    // affects the result.
    lumek::KNN a(dim, "L2", 8, 20), b(dim, "L2", 32, 300);
    a.Build(data.data(), n);
    b.Build(data.data(), n);
    // The returned graph has its own storage, separate from the graph held by the builder's
    // NN-descent.
    lumek::Graph<int> ga = a.GetGraph();
    CHECK(lumek_test::same_graph(ga, b.GetGraph()));
    CHECK_EQ(ga.K, 64);
    CHECK((ga.eps == std::vector<int>{0}));
    CHECK(ga.layers == nullptr);
    CHECK(ga.data != a.nndescent->graph.data);
  });
}
