#include "lumek/search/sub_cells.h"

#include <algorithm>
#include <numeric>

#include "lumek/common/check.h"
#include "lumek/common/kmeans.h"

namespace lumek {

namespace {

// Rows of a cell k-means is fitted on at most (spread evenly over the cell), and its rounds.
constexpr int64_t kFitRows = 4096;
constexpr int kIters = 8;

// Sum of the rows' squared distances to their nearest of the k centroids.
double spread(const float* x, int64_t n, int d, const float* centroids, int k) {
  std::vector<int> assign(static_cast<size_t>(n));
  std::vector<float> dist(static_cast<size_t>(n));
  nearest_centroids(x, n, d, centroids, k, assign.data(), dist.data());
  return std::accumulate(dist.begin(), dist.end(), 0.0);
}

// The mean of the n rows at x (d floats each) into out.
void mean_of(const float* x, int64_t n, int d, float* out) {
  std::vector<double> sum(static_cast<size_t>(d), 0.0);
  for (int64_t i = 0; i < n; ++i)
    for (int t = 0; t < d; ++t) sum[static_cast<size_t>(t)] += x[i * d + t];
  for (int t = 0; t < d; ++t) out[t] = static_cast<float>(sum[static_cast<size_t>(t)] / static_cast<double>(n));
}

}  // namespace

SubCells split_cells(const float* data, int64_t n, int d, const uint8_t* cell_of, int cells, uint32_t seed) {
  using namespace sub_cells;
  check(n >= 0 && d >= 1 && cells >= 1, "split_cells needs rows of at least one dimension in at least one cell");
  std::vector<std::vector<int64_t>> rows(static_cast<size_t>(cells));
  for (int64_t i = 0; i < n; ++i) {
    check(cell_of[i] < cells, "row %lld lies in cell %d of %d", static_cast<long long>(i), cell_of[i], cells);
    rows[cell_of[i]].push_back(i);
  }
  const size_t dim = static_cast<size_t>(d);
  SubCells out;
  out.first.assign(static_cast<size_t>(cells) + 1, 0);
  out.of_row.assign(static_cast<size_t>(n), 0);
  std::vector<float> members, fit, centroids, best;
  std::vector<int> assign;
  for (int j = 0; j < cells; ++j) {
    const std::vector<int64_t>& r = rows[static_cast<size_t>(j)];
    const int64_t m = static_cast<int64_t>(r.size());
    const int number = out.first[static_cast<size_t>(j)];
    out.first[static_cast<size_t>(j) + 1] = number;
    if (m == 0) continue;
    members.resize(static_cast<size_t>(m) * dim);
    for (int64_t i = 0; i < m; ++i) std::copy_n(data + r[static_cast<size_t>(i)] * d, d, members.begin() + i * d);
    // The rows k-means is fitted on: all, or kFitRows spread evenly.
    const int64_t f = std::min(m, kFitRows);
    fit.resize(static_cast<size_t>(f) * dim);
    for (int64_t i = 0; i < f; ++i) std::copy_n(members.begin() + (i * m / f) * d, d, fit.begin() + i * d);

    best.resize(dim);
    mean_of(fit.data(), f, d, best.data());
    int k = 1;
    double error = spread(fit.data(), f, d, best.data(), 1);
    const int most = static_cast<int>(std::min<int64_t>(kMaxSubCells, m / kMinSubRows));
    const uint32_t cell_seed = seed + static_cast<uint32_t>(j);
    // Doubled while that pays: tight clusters sharing the cell fall apart at once.
    while (2 * k <= most && error > 0.0) {
      centroids.resize(static_cast<size_t>(2 * k) * dim);
      kmeans(fit.data(), f, d, 2 * k, kIters, cell_seed, centroids.data());
      const double e = spread(fit.data(), f, d, centroids.data(), 2 * k);
      if (!(e <= kSplitGain * error)) break;
      k *= 2, error = e;
      best = centroids;
    }
    // However its rows lie, a cell is scanned in parts of at most about kMaxWholeRows.
    const int by_size = static_cast<int>(std::min<int64_t>(kMaxSubCells, (m + kMaxWholeRows - 1) / kMaxWholeRows));
    if (by_size > k) {
      k = by_size;
      best.resize(static_cast<size_t>(k) * dim);
      kmeans(fit.data(), f, d, k, kIters, cell_seed, best.data());
    }
    assign.assign(static_cast<size_t>(m), 0);
    if (k > 1) nearest_centroids(members.data(), m, d, best.data(), k, assign.data(), nullptr);
    // Sub-cells that no row is nearest to are dropped; the others are renumbered in order.
    std::vector<int> count(static_cast<size_t>(k), 0), renumber(static_cast<size_t>(k), -1);
    for (int64_t i = 0; i < m; ++i) ++count[static_cast<size_t>(assign[static_cast<size_t>(i)])];
    int kept = 0;
    for (int s = 0; s < k; ++s)
      if (count[static_cast<size_t>(s)] > 0) renumber[static_cast<size_t>(s)] = kept++;
    out.first[static_cast<size_t>(j) + 1] = number + kept;
    // Each sub-cell's centroid is the mean of its rows.
    std::vector<double> sum(static_cast<size_t>(kept) * dim, 0.0);
    for (int64_t i = 0; i < m; ++i) {
      const int s = renumber[static_cast<size_t>(assign[static_cast<size_t>(i)])];
      out.of_row[static_cast<size_t>(r[static_cast<size_t>(i)])] = number + s;
      for (size_t t = 0; t < dim; ++t) sum[static_cast<size_t>(s) * dim + t] += members[static_cast<size_t>(i) * dim + t];
    }
    for (int s = 0, old = 0; old < k; ++old) {
      if (count[static_cast<size_t>(old)] == 0) continue;
      for (size_t t = 0; t < dim; ++t)
        out.centroids.push_back(static_cast<float>(sum[static_cast<size_t>(s) * dim + t] / count[static_cast<size_t>(old)]));
      ++s;
    }
  }
  return out;
}

}  // namespace lumek
