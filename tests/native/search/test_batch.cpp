// Batch search and ground truth as plain C++: agreement with one-query searches on several
// threads, exact distances, and the stop and progress hooks.
#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "../builder/builder_data.h"
#include "../harness.h"
#include "lumek/common/interrupt.h"
#include "lumek/search/batch.h"
#include "lumek/search/groundtruth.h"
#include "lumek/search/rerank.h"
#include "lumek/search/searcher_base.h"

namespace {

constexpr int kDim = 8;
constexpr int kN = 600;

// A ring graph with chords over clustered points: every node reachable from node 0.
struct Setup {
  std::vector<float> base = lumek_test::clustered(kN, kDim, 6, 11);
  std::vector<float> queries = lumek_test::clustered(37, kDim, 6, 12);
  lumek::Graph<int> graph{kN, 6};
  // Declared last, so it is destroyed before the graph and the vectors it was set up with.
  std::unique_ptr<lumek::SearcherBase> searcher;

  explicit Setup(int ef) {
    // Node i links to i + 1, 98, 195, 292, 389 and 486, modulo 600. The first link alone forms the
    // ring that keeps every node reachable; node 599 wraps round to 0.
    for (int i = 0; i < kN; ++i)
      for (int s = 0; s < 6; ++s) graph.row(i)[s] = (i + 1 + s * 97) % kN;
    graph.eps = {0};
    searcher = lumek::create_searcher(graph, "L2", 0);
    searcher->SetData(base.data(), kN, kDim);
    searcher->SetEf(ef);
  }
  lumek::QueryRows rows() const { return {queries.data(), 37, kDim}; }
};

// Squared distance, without a root, which is the scale the L2 results are compared on.
float l2(const float* a, const float* b) {
  float s = 0;
  for (int t = 0; t < kDim; ++t) s += (a[t] - b[t]) * (a[t] - b[t]);
  return s;
}

}  // namespace

LUMEK_TEST(batch_search_equals_one_query_searches_on_two_threads) {
  const int ef = 24, k = 5;
  Setup s(ef);
  // -7 is not a node id, so a slot the batch fails to write shows up as a mismatch.
  std::vector<int> ids(37 * k, -7);
  lumek::batch_search(*s.searcher, s.rows(), k, ef, 2, ids.data());
  for (int i = 0; i < 37; ++i) {
    // The single search gets room for ef ids, although only the first k are compared.
    std::vector<int> one(ef);
    s.searcher->Search(s.rows().row(i), k, one.data(), false);
    for (int j = 0; j < k; ++j) CHECK_EQ(ids[i * k + j], one[j]);
  }
}

LUMEK_TEST(batch_rerank_returns_exact_distances_best_first) {
  const int ef = 32, k = 7;
  Setup s(ef);
  std::vector<int> ids(37 * k);
  std::vector<float> dists(37 * k);
  const lumek::ExactRerank exact{s.base.data(), lumek::rerank_distance(lumek::L2), ef};
  lumek::batch_search_rerank(*s.searcher, s.rows(), k, ef, exact, 2, ids.data(), dists.data());
  for (int i = 0; i < 37; ++i)
    for (int j = 0; j < k; ++j) {
      // Checked before the id is used as a row offset below; a padding id of -1 would point before
      // the base data.
      CHECK(ids[i * k + j] >= 0);
      // A small tolerance is needed because the library may add the terms in another order than
      // the plain loop does.
      CHECK(std::fabs(dists[i * k + j] - l2(s.rows().row(i), s.base.data() + ids[i * k + j] * kDim)) <= 1e-3f);
      if (j > 0) CHECK(dists[i * k + j - 1] <= dists[i * k + j]);
    }
}

LUMEK_TEST(batch_rerank_pads_with_minus_one_and_infinity) {
  // Two nodes, no edges: only the entry point is ever reached.
  std::vector<float> base = {0, 0, 1, 1};
  lumek::Graph<int> g(2, 1);
  g.eps = {0};
  auto searcher = lumek::create_searcher(g, "L2", 0);
  searcher->SetData(base.data(), 2, 2);
  searcher->SetEf(2);
  const float q[2] = {1, 1};
  int ids[2];
  float dists[2];
  lumek::batch_search_rerank(*searcher, {q, 1, 2}, 2, 2, {base.data(), lumek::rerank_distance(lumek::L2), 2}, 1, ids,
                             dists);
  CHECK_EQ(ids[0], 0);
  CHECK_EQ(dists[0], 2.0f);
  CHECK_EQ(ids[1], -1);
  CHECK(dists[1] == std::numeric_limits<float>::infinity());
}

LUMEK_TEST(ground_truth_matches_a_brute_force) {
  // Only the vectors are used here; the graph and ef play no part in the expected result.
  Setup s(8);
  const unsigned k = 9;
  std::vector<unsigned> out(37 * k);
  lumek::compute_groudtrue(s.base.data(), kN, s.queries.data(), 37, out.data(), kDim, k, "L2");
  for (int i = 0; i < 37; ++i) {
    std::vector<std::pair<float, int>> all;
    for (int v = 0; v < kN; ++v) all.emplace_back(l2(s.rows().row(i), s.base.data() + v * kDim), v);
    // Pairs sort by distance and then by id, so equal distances are expected lowest id first. With
    // k = 9, the nearest row all[0] is compared with slot 8 of the query's output.
    std::sort(all.begin(), all.end());
    // Farthest first: entry k-1 is the nearest.
    for (unsigned t = 0; t < k; ++t) CHECK_EQ(static_cast<int>(out[i * k + (k - 1 - t)]), all[t].second);
  }
}

namespace {
// The -1 values cannot come from a real report, so they show that the hook never ran.
struct PollLog {
  int calls = 0;
  int64_t last_done = -1;
  int64_t total = -1;
  bool stop = false;
};
// The context pointer must be the PollLog passed in Hooks. Returning true asks the running
// operation to stop.
bool record(void* ctx, int64_t done, int64_t total) {
  auto* log = static_cast<PollLog*>(ctx);
  ++log->calls;
  log->last_done = done;
  log->total = total;
  return log->stop;
}
}  // namespace

LUMEK_TEST(hooks_report_progress_and_stop_a_batch) {
  const int ef = 16, k = 3;
  Setup s(ef);
  std::vector<int> ids(37 * k);
  PollLog log;
  {
    // The braces bound how long the hooks are installed. The last search of this test relies on
    // that, because log.stop is still true by then.
    lumek::HookScope scope(lumek::Hooks{&record, &log});
    lumek::batch_search(*s.searcher, s.rows(), k, ef, 2, ids.data());
  }
  CHECK(log.calls >= 1);  // the final report at least
  // Progress counts queries, so the last report must have done equal to the total of 37.
  CHECK_EQ(log.last_done, 37);
  CHECK_EQ(log.total, 37);

  // Resetting the log clears the first run's counts; the stop flag is then set before any work
  // starts.
  log = PollLog{};
  log.stop = true;
  {
    lumek::HookScope scope(lumek::Hooks{&record, &log});
    // A stop reaches the caller as an exception, not as a normal return with partly filled output.
    CHECK_THROWS(lumek::batch_search(*s.searcher, s.rows(), k, ef, 2, ids.data()));
    // The temporary output vector lives until the whole call expression ends, so its pointer stays
    // valid throughout; 37 slots suffice for k = 1.
    CHECK_THROWS(lumek::compute_groudtrue(s.base.data(), kN, s.queries.data(), 37, std::vector<unsigned>(37).data(),
                                          kDim, 1, "L2"));
  }
  // Without hooks nothing stops.
  lumek::batch_search(*s.searcher, s.rows(), k, ef, 2, ids.data());
}
