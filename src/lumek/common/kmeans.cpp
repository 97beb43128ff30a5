#include "lumek/common/kmeans.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "lumek/common/check.h"
#include "lumek/common/interrupt.h"
#include "lumek/simd/distance.h"

namespace lumek {

namespace {

// Rows of at most kSmallDim floats (product-code sub-spaces) are scored directly: the block
// kernel's per-call set-up would cost more than the few products.
constexpr int kSmallDim = 8;

void nearest_small(const float* x, int64_t first, int64_t last, int d, const float* centroids, int k, int* assign,
                   float* dist) {
  for (int64_t i = first; i < last; ++i) {
    const float* row = x + i * d;
    int best = 0;
    float best_d = 0.0f;
    for (int j = 0; j < k; ++j) {
      const float* c = centroids + static_cast<int64_t>(j) * d;
      float s = 0.0f;
      for (int t = 0; t < d; ++t) {
        const float diff = row[t] - c[t];
        s += diff * diff;
      }
      if (j == 0 || s < best_d) {
        best = j;
        best_d = s;
      }
    }
    assign[i] = best;
    if (dist != nullptr) dist[i] = best_d;
  }
}

// Work (row-centroid-dimension products) below which a call runs on the calling thread alone.
constexpr double kParallelWork = 4e6;

}  // namespace

void nearest_centroids(const float* x, int64_t n, int d, const float* centroids, int k, int* assign, float* dist) {
  const bool parallel = static_cast<double>(n) * k * d >= kParallelWork;
  if (d <= kSmallDim) {
    constexpr int64_t kRows = 1024;
    const int64_t chunks = (n + kRows - 1) / kRows;
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t c = 0; c < chunks; ++c)
      nearest_small(x, c * kRows, std::min(n, (c + 1) * kRows), d, centroids, k, assign, dist);
    return;
  }
  const DistBlockFn block = kernels().l2_block;
  constexpr int64_t kRows = 64;  // rows scored against every centroid per block call
  const int64_t chunks = (n + kRows - 1) / kRows;
#pragma omp parallel if (parallel)
  {
    std::vector<float> scores(static_cast<size_t>(kRows) * static_cast<size_t>(k));
#pragma omp for schedule(static)
    for (int64_t c = 0; c < chunks; ++c) {
      const int64_t first = c * kRows;
      const int rows = static_cast<int>(std::min(kRows, n - first));
      block(x + first * d, rows, centroids, k, d, scores.data());
      for (int r = 0; r < rows; ++r) {
        const float* s = scores.data() + static_cast<size_t>(r) * static_cast<size_t>(k);
        int best = 0;
        for (int j = 1; j < k; ++j)
          if (s[j] < s[best]) best = j;
        assign[first + r] = best;
        if (dist != nullptr) dist[first + r] = s[best];
      }
    }
  }
}

void kmeans(const float* x, int64_t n, int d, int k, int iters, uint32_t seed, float* centroids) {
  check(k >= 1 && n >= k && n <= INT32_MAX && d >= 1, "kmeans needs 1 <= k <= n rows (got k %d, n %lld, d %d)", k,
        static_cast<long long>(n), d);
  const size_t dim = static_cast<size_t>(d);
  // k-means++ start: each next centroid is a row drawn with probability proportional to its
  // squared distance from the nearest centroid so far.
  std::mt19937_64 engine(seed);
  const DistManyFn many = kernels().l2_many;
  std::vector<float> nearest(static_cast<size_t>(n));
  std::vector<float> fresh(static_cast<size_t>(n));
  int64_t pick = static_cast<int64_t>(engine() % static_cast<uint64_t>(n));
  for (int j = 0; j < k; ++j) {
    const float* row = x + static_cast<size_t>(pick) * dim;
    std::memcpy(centroids + static_cast<size_t>(j) * dim, row, dim * sizeof(float));
    if (j + 1 == k) break;
    many(row, x, static_cast<int>(n), d, j == 0 ? nearest.data() : fresh.data());
    double total = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      if (j > 0) nearest[static_cast<size_t>(i)] = std::min(nearest[static_cast<size_t>(i)], fresh[static_cast<size_t>(i)]);
      total += nearest[static_cast<size_t>(i)];
    }
    if (!(total > 0.0)) {  // every row sits on a centroid: the rest start at the following rows
      pick = (pick + 1) % n;
      continue;
    }
    double target = std::uniform_real_distribution<double>(0.0, total)(engine);
    pick = n - 1;
    for (int64_t i = 0; i < n; ++i) {
      target -= nearest[static_cast<size_t>(i)];
      if (target < 0.0) {
        pick = i;
        break;
      }
    }
  }

  std::vector<int> assign(static_cast<size_t>(n));
  std::vector<float> dist(static_cast<size_t>(n));
  std::vector<double> sums(static_cast<size_t>(k) * dim);
  std::vector<int64_t> counts(static_cast<size_t>(k));
  Checkpoint checkpoint;  // a round is the unit of a stop
  for (int it = 0; it < iters; ++it) {
    if (checkpoint.stop()) break;
    nearest_centroids(x, n, d, centroids, k, assign.data(), dist.data());
    std::fill(sums.begin(), sums.end(), 0.0);
    std::fill(counts.begin(), counts.end(), 0);
    for (int64_t i = 0; i < n; ++i) {
      const size_t c = static_cast<size_t>(assign[static_cast<size_t>(i)]);
      double* s = sums.data() + c * dim;
      const float* row = x + static_cast<size_t>(i) * dim;
      for (size_t t = 0; t < dim; ++t) s[t] += row[t];
      ++counts[c];
    }
    for (int j = 0; j < k; ++j) {
      float* cj = centroids + static_cast<size_t>(j) * dim;
      if (counts[static_cast<size_t>(j)] > 0) {
        const double inv = 1.0 / static_cast<double>(counts[static_cast<size_t>(j)]);
        for (size_t t = 0; t < dim; ++t) cj[t] = static_cast<float>(sums[static_cast<size_t>(j) * dim + t] * inv);
        continue;
      }
      // An empty cluster restarts at the worst-served row, which then counts as served.
      const int64_t far = std::max_element(dist.begin(), dist.end()) - dist.begin();
      std::memcpy(cj, x + static_cast<size_t>(far) * dim, dim * sizeof(float));
      dist[static_cast<size_t>(far)] = 0.0f;
    }
  }
  checkpoint.finish();
}

}  // namespace lumek
