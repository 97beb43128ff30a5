// Entry points spread over the data by k-means, and the searcher seeding its walk from the ones
// it is given beside the graph's own.
#include <algorithm>
#include <climits>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <vector>

#include "../harness.h"
#include "lumek/search/entry_points.h"
#include "lumek/search/searcher_base.h"

using lumek::Graph;
using lumek::Trace;

namespace {

// `per` rows around each of `centers` centres 100 apart on the diagonal (noise 0.1), the
// centres interleaved row by row; row i lies in blob i % centers.
std::vector<float> blobs(int centers, int per, int d, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> x;
  x.reserve(static_cast<size_t>(centers) * per * d);
  for (int i = 0; i < per; ++i)
    for (int c = 0; c < centers; ++c)
      for (int t = 0; t < d; ++t) x.push_back(100.0f * static_cast<float>(c) + noise(rng));
  return x;
}

std::vector<int> blobs_of(const std::vector<int>& rows, int centers) {
  std::vector<int> out;
  for (const int r : rows) out.push_back(r % centers);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

LUMEK_TEST(entry_points_take_one_row_in_each_separated_cluster) {
  struct Case {
    int centers, per, d, count;
  };
  // Small sets cluster every row; 24000 rows are sampled down to the k-means sample size.
  for (const Case c : {Case{8, 50, 3, 8}, Case{5, 4800, 2, 5}, Case{12, 30, 16, 12}}) {
    const std::vector<float> x = blobs(c.centers, c.per, c.d, 3);
    const int64_t n = static_cast<int64_t>(c.centers) * c.per;
    const std::vector<int> eps = lumek::choose_entry_points(x.data(), n, c.d, c.count, 9);
    std::vector<int> every(static_cast<size_t>(c.centers));
    std::iota(every.begin(), every.end(), 0);
    CHECK((blobs_of(eps, c.centers) == every));
    for (const int r : eps) CHECK(r >= 0 && r < n);
    CHECK((lumek::choose_entry_points(x.data(), n, c.d, c.count, 9) == eps));
  }
}

LUMEK_TEST(entry_points_are_the_rows_nearest_their_centroids_without_repeats) {
  // Six rows: two tight pairs and two lone rows, all far apart. Four centroids settle on the
  // pairs and the lone rows, so their nearest rows are four distinct rows, one per group.
  const std::vector<float> x = {0, 0, 0.01f, 0, 50, 50, 50.01f, 50, 100, 0, 0, 100};
  const std::vector<int> eps = lumek::choose_entry_points(x.data(), 6, 2, 4, 2);
  CHECK_EQ(eps.size(), 4u);
  std::vector<int> sorted = eps;
  std::sort(sorted.begin(), sorted.end());
  CHECK(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
  // One of each pair and both lone rows.
  CHECK(std::count_if(eps.begin(), eps.end(), [](int r) { return r <= 1; }) == 1);
  CHECK(std::count_if(eps.begin(), eps.end(), [](int r) { return r == 2 || r == 3; }) == 1);
  CHECK(std::count(eps.begin(), eps.end(), 4) == 1);
  CHECK(std::count(eps.begin(), eps.end(), 5) == 1);
  // Identical rows: every centroid sits on the one point, whose lowest row is the only entry.
  const std::vector<float> same(20, 1.5f);
  CHECK((lumek::choose_entry_points(same.data(), 10, 2, 3, 2) == std::vector<int>{0}));
}

LUMEK_TEST(entry_point_counts_at_the_edges) {
  const std::vector<float> x = blobs(3, 4, 2, 5);
  CHECK(lumek::choose_entry_points(x.data(), 12, 2, 0, 1).empty());
  CHECK(lumek::choose_entry_points(x.data(), 0, 2, 5, 1).empty());
  for (const int count : {12, 13, INT_MAX}) {
    std::vector<int> all(12);
    std::iota(all.begin(), all.end(), 0);
    CHECK((lumek::choose_entry_points(x.data(), 12, 2, count, 1) == all));
  }
  CHECK_THROWS(lumek::choose_entry_points(x.data(), 12, 0, 3, 1));
}

namespace {

// Nodes 0-2 on a chain (0 -> 1 -> 2) and nodes 3-4 (3 <-> 4) that no edge from the chain reaches.
Graph<int> two_parts() {
  Graph<int> g(5, 2);
  g.row(0)[0] = 1;
  g.row(1)[0] = 2;
  g.row(3)[0] = 4;
  g.row(4)[0] = 3;
  g.eps = {0};
  return g;
}

std::unique_ptr<lumek::SearcherBase> searcher(const Graph<int>& g, const std::vector<float>& data, int ef,
                                              const std::vector<int>& added = {}) {
  std::unique_ptr<lumek::SearcherBase> s = lumek::create_searcher(g, "L2", 0);
  if (!added.empty()) s->AddEntryPoints(added);
  s->SetData(data.data(), static_cast<int>(data.size()), 1);
  s->SetEf(ef);
  return s;
}

}  // namespace

LUMEK_TEST(added_entry_points_seed_the_walk_once_each) {
  const std::vector<float> data = {10, 11, 12, 1, 2};
  const float q = 0.0f;
  std::vector<int> ids(5);
  searcher(two_parts(), data, 5)->Search(&q, 1, ids.data(), false);
  CHECK((ids == std::vector<int>{0, 1, 2, -1, -1}));  // the other part is out of reach
  // 4 added (twice), 0 already listed: seeds 0 and 4, and the walk now reaches 3 through 4.
  std::unique_ptr<lumek::SearcherBase> s = searcher(two_parts(), data, 5, {4, 0, 4});
  std::vector<Trace> trace = s->TraceSearch(&q, 1, ids.data());
  CHECK((ids == std::vector<int>{3, 4, 0, 1, 2}));
  int seeds = 0;
  for (const Trace& t : trace) seeds += t.parent == 1061109567;
  CHECK_EQ(seeds, 2);
  CHECK_EQ(trace.size(), 5u);  // every node evaluated once
}

LUMEK_TEST(added_entry_points_are_refused_out_of_range_or_with_upper_levels) {
  const std::vector<float> data = {10, 11, 12, 1, 2};
  std::unique_ptr<lumek::SearcherBase> s = lumek::create_searcher(two_parts(), "L2", 0);
  CHECK_THROWS(s->AddEntryPoints({5}));
  CHECK_THROWS(s->AddEntryPoints({-1}));
  // A refused list adds nothing, not even its valid ids.
  CHECK_THROWS(s->AddEntryPoints({3, 7}));
  s->SetData(data.data(), 5, 1);
  s->SetEf(5);
  std::vector<int> ids(5);
  const float q = 0.0f;
  s->Search(&q, 1, ids.data(), false);
  CHECK((ids == std::vector<int>{0, 1, 2, -1, -1}));

  Graph<int> layered = two_parts();
  layered.layers = std::make_unique<lumek::UpperLayers>(5, 1, 0);
  bool refused = false;
  try {
    lumek::create_searcher(layered, "L2", 0)->AddEntryPoints({3});
  } catch (const std::invalid_argument&) {
    refused = true;
  }
  CHECK(refused);
}
