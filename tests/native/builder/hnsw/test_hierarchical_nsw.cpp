#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "../../harness.h"
#include "lumek/builder/hnsw/hierarchical_nsw.h"
#include "lumek/simd/distance.h"

namespace {

using Index = hnswlib::HierarchicalNSW<float>;

// n points around 20 random centres: structured enough for a graph to navigate.
std::vector<float> clustered(int n, int dim, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> centres(20 * static_cast<size_t>(dim));
  for (float& c : centres) c = 4.0f * normal(rng);
  std::vector<float> out(static_cast<size_t>(n) * dim);
  for (int i = 0; i < n; ++i) {
    const size_t c = rng() % 20;
    for (int j = 0; j < dim; ++j) out[static_cast<size_t>(i) * dim + j] = centres[c * dim + j] + normal(rng);
  }
  return out;
}

// Inserts labels 0..n-1 from `threads` std::threads, each taking the next label in turn.
void insert_all(Index& index, const std::vector<float>& data, int n, int dim, int threads) {
  index.addPoint(data.data(), 0);
  std::atomic<int> next{1};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&] {
      for (int i = next++; i < n; i = next++) index.addPoint(data.data() + static_cast<size_t>(i) * dim, i);
    });
  for (auto& th : pool) th.join();
}

// Structural invariants of a finished index; returns the number of links checked.
size_t check_structure(const Index& index) {
  const size_t n = index.inserted.load();
  std::vector<size_t> present(static_cast<size_t>(index.top_level) + 1, 0);
  for (hnswlib::tableint c = 0; c < n; ++c)
    for (int level = 0; level <= index.element_level[c]; ++level) ++present[static_cast<size_t>(level)];
  size_t links = 0;
  for (hnswlib::tableint c = 0; c < n; ++c) {
    for (int level = 0; level <= index.element_level[c]; ++level) {
      const auto* list = index.linkList(c, level);
      const size_t count = Index::listCount(list);
      CHECK(count <= (level == 0 ? index.max_links0 : index.max_links));
      CHECK(count >= 1 || present[static_cast<size_t>(level)] == 1);  // only a lone element has no links
      std::set<hnswlib::tableint> seen;
      for (size_t j = 0; j < count; ++j) {
        const hnswlib::tableint id = Index::listIds(list)[j];
        CHECK(id < n);
        CHECK(id != c);
        CHECK(index.element_level[id] >= level);  // a level-l link leads to an element present on level l
        CHECK(seen.insert(id).second);
      }
      links += count;
    }
  }
  return links;
}

}  // namespace

LUMEK_TEST(hnsw_index_parameters) {
  hnswlib::L2Space space(4);
  Index small_pool(&space, 10, 16, 5);
  CHECK_EQ(small_pool.ef_build, size_t{16});
  CHECK_EQ(small_pool.max_links0, size_t{32});
  CHECK(std::abs(small_pool.level_mult - 0.36067376) < 1e-7);
  Index big_pool(&space, 10, 16, 300);
  CHECK_EQ(big_pool.ef_build, size_t{300});
  CHECK_THROWS(Index(&space, 10, 1, 10));  // 1 / ln 1 is no multiplier
}

LUMEK_TEST(hnsw_level_draws_follow_the_multiplier) {
  hnswlib::L2Space space(1);
  Index index(&space, 1, 16, 10);
  const int draws = 200000;
  std::vector<int> at_least(6, 0);
  for (int i = 0; i < draws; ++i) {
    const int level = index.getRandomLevel();
    CHECK(level >= 0);
    for (int l = 0; l <= std::min(level, 5); ++l) ++at_least[l];
  }
  CHECK_EQ(at_least[0], draws);
  // P(level >= l) = 16^-l: 12500 expected at level 1 (sd ~108), 781 at level 2 (sd ~28).
  CHECK(std::abs(at_least[1] - 12500) < 600);
  CHECK(std::abs(at_least[2] - 781) < 150);
  CHECK(at_least[3] < 150);
}

LUMEK_TEST(hnsw_level_draw_sequence_is_seeded) {
  hnswlib::L2Space space(1);
  Index a(&space, 1, 2, 10), b(&space, 1, 2, 10);
  std::vector<int> la, lb;
  for (int i = 0; i < 1000; ++i) la.push_back(a.getRandomLevel());
  for (int i = 0; i < 1000; ++i) lb.push_back(b.getRandomLevel());
  CHECK(la == lb);
  CHECK(*std::max_element(la.begin(), la.end()) >= 5);  // M = 2: half of the draws reach level 1
}

LUMEK_TEST(hnsw_first_element_is_entry_and_only_a_higher_level_promotes) {
  hnswlib::L2Space space(2);
  Index index(&space, 8, 4, 10);
  const float pts[5][2] = {{0, 0}, {1, 0}, {0, 1}, {5, 5}, {2, 2}};
  index.addPoint(pts[0], 10, 2);
  CHECK_EQ(index.entry_point, hnswlib::tableint{0});
  CHECK_EQ(index.top_level, 2);
  index.addPoint(pts[1], 11, 2);  // equal level: the entry stays
  CHECK_EQ(index.entry_point, hnswlib::tableint{0});
  index.addPoint(pts[2], 12, 1);
  CHECK_EQ(index.entry_point, hnswlib::tableint{0});
  index.addPoint(pts[3], 13, 3);  // strictly higher: promoted
  CHECK_EQ(index.entry_point, hnswlib::tableint{3});
  CHECK_EQ(index.top_level, 3);
  CHECK_EQ(index.getExternalLabel(index.entry_point), hnswlib::labeltype{13});
  index.addPoint(pts[4], 14, 3);
  CHECK_EQ(index.entry_point, hnswlib::tableint{3});
  CHECK(check_structure(index) > 0);
  // Forced levels still consume a draw each, so later draws do not depend on the forcing.
  Index fresh(&space, 8, 4, 10);
  for (int i = 0; i < 5; ++i) fresh.getRandomLevel();
  CHECK_EQ(fresh.getRandomLevel(), index.getRandomLevel());
}

LUMEK_TEST(hnsw_single_element_and_refusals) {
  hnswlib::L2Space space(2);
  Index index(&space, 2, 4, 10);
  const float a[2] = {1, 2}, b[2] = {3, 4}, c[2] = {5, 6};
  index.addPoint(a, 7);
  CHECK_EQ(index.entry_point, hnswlib::tableint{0});
  CHECK_EQ(index.top_level, index.element_level[0]);
  CHECK_EQ(Index::listCount(index.linkList(0, 0)), size_t{0});
  CHECK_THROWS(index.addPoint(b, 7));  // label already present
  index.addPoint(b, 8);
  CHECK_THROWS(index.addPoint(c, 9));  // full
  CHECK_EQ(index.inserted.load(), size_t{2});
  CHECK_EQ(index.internalId(8), hnswlib::tableint{1});
  auto found = index.searchKnnCloserFirst(c, 2);
  CHECK_EQ(found.size(), size_t{2});
  CHECK_EQ(found[0].second, hnswlib::labeltype{8});
  CHECK_EQ(found[0].first, 8.0f);
}

// Query at 0 on a line with candidates at 1, 2, 3 and -1.5 (squared L2): 2 and 3 lie behind 1
// (closer to 1 than to the query) and are dropped; -1.5 lies on the other side and is kept.
LUMEK_TEST(hnsw_heuristic_drops_candidates_shadowed_by_a_nearer_one) {
  hnswlib::L2Space space(1);
  Index index(&space, 5, 2, 10);
  const float xs[5] = {0.0f, 1.0f, 2.0f, 3.0f, -1.5f};
  for (int i = 0; i < 5; ++i) index.addPoint(&xs[i], static_cast<hnswlib::labeltype>(i), 0);
  auto heap_of = [&] {
    Index::Heap h;
    for (hnswlib::tableint i = 1; i < 5; ++i) h.emplace(xs[i] * xs[i], i);
    return h;
  };
  Index::Heap h = heap_of();
  index.getNeighborsByHeuristic2(h, 4);
  std::vector<hnswlib::tableint> kept;
  while (!h.empty()) {
    kept.push_back(h.top().second);
    h.pop();
  }
  CHECK(kept == (std::vector<hnswlib::tableint>{4, 1}));  // farthest first
  Index::Heap small = heap_of();
  index.getNeighborsByHeuristic2(small, 5);  // fewer entries than the limit: unchanged
  CHECK_EQ(small.size(), size_t{4});
  Index::Heap tight = heap_of();
  index.getNeighborsByHeuristic2(tight, 1);
  CHECK_EQ(tight.size(), size_t{1});
  CHECK_EQ(tight.top().second, hnswlib::tableint{1});
}

// Many threads insert at once; every list stays within its bound, links only to elements
// present on its level, and the index finds the true neighbours of held-out queries. M = 2
// gives many levels and frequent entry-point promotions.
LUMEK_TEST(hnsw_concurrent_insertion_keeps_bounds_and_finds_neighbours) {
  struct Case {
    size_t M;
    int threads;
    double min_recall;
  };
  const int n = 3000, dim = 12, nq = 100;
  const std::vector<float> data = clustered(n + nq, dim, 7);
  // Recall depends on how the threads interleave. M = 4: 0.957-1.0 over 60 release runs, idle
  // and loaded, and once below 0.95. M = 2: 0.38-0.62 over 30 runs on a loaded machine under the
  // sanitizers. The bounds leave room for that spread; the structure checks carry the rest.
  for (const Case& tc : {Case{4, 4, 0.90}, Case{2, 8, 0.25}}) {
    hnswlib::L2Space space(dim);
    Index index(&space, n, tc.M, 40);
    insert_all(index, data, n, dim, tc.threads);
    CHECK_EQ(index.inserted.load(), size_t{n});
    CHECK_EQ(index.label_map.size(), size_t{n});
    CHECK(check_structure(index) > size_t{n});
    CHECK_EQ(index.element_level[index.entry_point], index.top_level);
    for (hnswlib::tableint c = 0; c < static_cast<hnswlib::tableint>(n); ++c) {
      CHECK(index.element_level[c] <= index.top_level);
      CHECK_EQ(index.internalId(index.getExternalLabel(c)), c);
    }

    index.setEf(64);
    int hits = 0;
    for (int q = 0; q < nq; ++q) {
      const float* query = data.data() + static_cast<size_t>(n + q) * dim;
      std::vector<std::pair<float, int>> exact;
      for (int i = 0; i < n; ++i)
        exact.emplace_back(lumek::L2SqrRef(query, data.data() + static_cast<size_t>(i) * dim, dim), i);
      std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
      std::set<int> truth;
      for (int i = 0; i < 10; ++i) truth.insert(exact[i].second);
      // With M = 2 a walk can end in a small region whose links all stay inside it, so a
      // search may return fewer than k elements.
      auto found = index.searchKnnCloserFirst(query, 10);
      CHECK(found.size() <= 10);
      for (auto& f : found) hits += truth.count(static_cast<int>(f.second)) ? 1 : 0;
    }
#ifndef __SANITIZE_THREAD__
    // Quality, asserted in the release run. Under ThreadSanitizer the 8 threads interleave in
    // ways a real run never does (each access instrumented, 2 cores), and the graph's recall
    // with M = 2 varies too widely run to run for a fixed bound; that run looks for races.
    CHECK(hits >= tc.min_recall * nq * 10);
#else
    (void)hits;
#endif
  }
}

LUMEK_TEST(hnsw_inner_product_index_finds_largest_products) {
  const int n = 2000, dim = 8;
  std::vector<float> data = clustered(n, dim, 11);
  hnswlib::InnerProductSpace space(dim);
  Index index(&space, n, 8, 64);
  insert_all(index, data, n, dim, 2);
  check_structure(index);
  index.setEf(100);
  int exact_top = 0;
  for (int q = 0; q < 50; ++q) {
    const float* query = data.data() + static_cast<size_t>(q * 37) * dim;
    int best = 0;
    float best_ip = -INFINITY;
    for (int i = 0; i < n; ++i) {
      const float ip = lumek::IPRef(query, data.data() + static_cast<size_t>(i) * dim, dim);
      if (ip > best_ip) best_ip = ip, best = i;
    }
    auto found = index.searchKnnCloserFirst(query, 1);
    // Distances are negated products.
    CHECK_EQ(found[0].first, -lumek::IPRef(query, data.data() + found[0].second * dim, dim));
    exact_top += static_cast<int>(found[0].second) == best ? 1 : 0;
  }
  CHECK(exact_top >= 45);
}

// An index over borrowed vectors links exactly as one holding copies when labels 0..n-1 arrive
// in order (the same floats, the same ids), keeps label i at element i under concurrent
// insertion, and refuses labels that are not their own row.
LUMEK_TEST(hnsw_borrowed_vectors_link_as_copies_do) {
  const int n = 1500, dim = 10;
  const std::vector<float> data = clustered(n, dim, 5);
  hnswlib::L2Space space(dim);
  Index copies(&space, n, 6, 40);
  Index borrowed(&space, n, 6, 40, data.data());
  CHECK(borrowed.block_bytes < copies.block_bytes);
  for (int i = 0; i < n; ++i) {
    const float* row = data.data() + static_cast<size_t>(i) * dim;
    copies.addPoint(row, static_cast<hnswlib::labeltype>(i));
    borrowed.addPoint(row, static_cast<hnswlib::labeltype>(i));
  }
  CHECK(borrowed.label_map.empty());
  CHECK_EQ(borrowed.entry_point, copies.entry_point);
  for (hnswlib::tableint c = 0; c < static_cast<hnswlib::tableint>(n); ++c) {
    CHECK_EQ(borrowed.element_level[c], copies.element_level[c]);
    CHECK_EQ(borrowed.getDataByInternalId(c), reinterpret_cast<const char*>(data.data() + static_cast<size_t>(c) * dim));
    for (int level = 0; level <= copies.element_level[c]; ++level) {
      const auto* a = copies.linkList(c, level);
      const auto* b = borrowed.linkList(c, level);
      CHECK_EQ(Index::listCount(a), Index::listCount(b));
      CHECK(std::equal(Index::listIds(a), Index::listIds(a) + Index::listCount(a), Index::listIds(b)));
    }
  }

  Index shared(&space, n, 4, 40, data.data());
  insert_all(shared, data, n, dim, 4);
  CHECK(check_structure(shared) > size_t{n});
  for (hnswlib::tableint c = 0; c < static_cast<hnswlib::tableint>(n); ++c) {
    CHECK_EQ(shared.getExternalLabel(c), hnswlib::labeltype{c});
    CHECK_EQ(shared.internalId(c), c);
  }
  CHECK_THROWS(shared.internalId(n));

  Index partial(&space, 3, 4, 10, data.data());
  CHECK_THROWS(partial.addPoint(data.data(), 3));            // not a row
  CHECK_THROWS(partial.addPoint(data.data() + dim, 0));      // row 1 under label 0
  partial.addPoint(data.data() + 2 * dim, 2);
  CHECK_THROWS(partial.addPoint(data.data() + 2 * dim, 2));  // already present
  CHECK_THROWS(partial.internalId(0));                       // a row not inserted yet
  CHECK_EQ(partial.inserted.load(), size_t{1});
}
