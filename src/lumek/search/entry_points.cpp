/*
 * Chooses spread-out start rows for walks and adds them to a graph. Choosing runs k-means over all
 * rows or a seeded sample, then scans the full data in blocks for the row nearest each centroid,
 * since a walk must start at a real row and not at a centroid. Adding is a separate step that
 * changes only the graph's entry list, and it validates everything before the first change.
 */
#include "lumek/search/entry_points.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>

#include "lumek/common/check.h"
#include "lumek/common/interrupt.h"
#include "lumek/common/kmeans.h"
#include "lumek/common/random.h"

namespace lumek {

namespace {

constexpr int kRounds = 10;        // Lloyd rounds: the centroids only need to sit inside the clusters
constexpr int64_t kBlock = 4096;   // data rows scored against every centroid per pass step

}  // namespace

void add_entry_points(Graph<int>& graph, const std::vector<int>& ids) {
  check(graph.layers == nullptr,
        "added entry points are for graphs without upper levels; this graph's walk descends its upper levels");
  for (const int id : ids) check(id >= 0 && id < graph.N, "entry point %d is not a node of the %d-node graph", id, graph.N);
  // One flag per node covers both the existing entry points and those added below, so repeats
  // within ids are dropped too: with eps {5} and ids {7, 5, 7}, only 7 is appended.
  std::vector<uint8_t> listed(static_cast<size_t>(graph.N), 0);
  for (const int id : graph.eps) listed[static_cast<size_t>(id)] = 1;
  for (const int id : ids) {
    if (listed[static_cast<size_t>(id)] != 0) continue;
    listed[static_cast<size_t>(id)] = 1;
    graph.eps.push_back(id);
  }
}

void check_entry_point_count(const Graph<int>& graph, int count) {
  check(count >= 0, "entry_points must be 0 (off) or positive, got %d", count);
  check(count == 0 || graph.layers == nullptr,
        "entry_points is for flat graphs (no upper levels, such as KNN and NSG); this graph has upper levels, "
        "whose descent starts every walk");
}

std::vector<int> choose_entry_points(const float* data, int64_t n, int d, int count, uint32_t seed) {
  // The upper limit keeps every row number within int, which the casts below rely on.
  check(n >= 0 && n <= INT32_MAX && d >= 1, "entry points need 0 to 2^31 - 1 rows of at least one dimension");
  if (count <= 0 || n == 0) return {};
  if (count >= n) {
    std::vector<int> all(static_cast<size_t>(n));
    std::iota(all.begin(), all.end(), 0);
    return all;
  }
  const int k = count;
  const size_t dim = static_cast<size_t>(d);

  // The k-means sample: every row, or distinct rows drawn with the seed, in row order.
  const int64_t m = std::min(n, std::max<int64_t>(kEntrySampleRows, k));
  // Stays empty when m equals n, and k-means then reads the caller's rows in place. With n =
  // 1000000, a count of 256 trains on 20000 rows and a count of 30000 on 30000.
  std::vector<float> sample;
  const float* train = data;
  if (m < n) {
    std::mt19937 engine(seed);
    std::vector<int> ids(static_cast<size_t>(m));
    GenRandom(engine, ids.data(), static_cast<int>(m), static_cast<int>(n));
    std::sort(ids.begin(), ids.end());
    sample.resize(static_cast<size_t>(m) * dim);
    for (size_t i = 0; i < ids.size(); ++i)
      std::memcpy(sample.data() + i * dim, data + static_cast<size_t>(ids[i]) * dim, dim * sizeof(float));
    train = sample.data();
  }
  std::vector<float> centroids(static_cast<size_t>(k) * dim);
  kmeans(train, m, d, k, kRounds, seed, centroids.data());

  // The nearest row of each centroid, a block of rows at a time (the centroids are the queries,
  // the block the candidates); blocks in row order and strict improvement keep the lowest row.
  Checkpoint checkpoint(n);
  std::vector<int> best(static_cast<size_t>(k), -1);
  std::vector<float> best_dist(static_cast<size_t>(k), std::numeric_limits<float>::infinity());
  std::vector<int> pick(static_cast<size_t>(k));
  std::vector<float> pick_dist(static_cast<size_t>(k));
  for (int64_t first = 0; first < n; first += kBlock) {
    if (checkpoint.stop()) break;
    const int rows = static_cast<int>(std::min(kBlock, n - first));
    nearest_centroids(centroids.data(), k, d, data + static_cast<size_t>(first) * dim, rows, pick.data(),
                      pick_dist.data());
    for (size_t j = 0; j < static_cast<size_t>(k); ++j) {
      // The -1 test accepts the first block's pick whatever its distance, even infinity, so a
      // centroid that has seen a block holds a valid row. Picks count from the block's start:
      // first = 4096 and pick 10 give row 4106.
      if (best[j] == -1 || pick_dist[j] < best_dist[j]) {
        best[j] = static_cast<int>(first) + pick[j];
        best_dist[j] = pick_dist[j];
      }
    }
    checkpoint.advance(rows);
  }
  checkpoint.finish();

  std::vector<int> out;
  // Several centroids can share a nearest row, so the result may be shorter than count: best {12,
  // 3, 12} returns {12, 3}.
  std::vector<uint8_t> taken(static_cast<size_t>(n), 0);
  for (const int row : best) {
    if (taken[static_cast<size_t>(row)] != 0) continue;
    taken[static_cast<size_t>(row)] = 1;
    out.push_back(row);
  }
  return out;
}

}  // namespace lumek
