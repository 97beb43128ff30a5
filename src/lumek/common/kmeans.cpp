#include "lumek/common/kmeans.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <emmintrin.h>

#include "lumek/common/check.h"
#include "lumek/common/interrupt.h"
#include "lumek/simd/distance.h"

namespace lumek {

namespace {

// Rows of at most kSmallDim floats (product-code sub-spaces) are scored directly: the block
// kernel's per-call set-up would cost more than the few products.
constexpr int kSmallDim = 16;
// Centroids scored side by side for small rows: their values are laid out dimension-major in
// groups of kLanes (by_dim[(group * d + t) * kLanes + lane]) so the compiler vectorizes across them.
constexpr int kLanes = 16;

std::vector<float> lanes_by_dim(const float* centroids, int k, int d) {
  const int groups = (k + kLanes - 1) / kLanes;
  std::vector<float> by_dim(static_cast<size_t>(groups) * static_cast<size_t>(d) * kLanes, 0.0f);
  for (int j = 0; j < k; ++j)
    for (int t = 0; t < d; ++t)
      by_dim[(static_cast<size_t>(j / kLanes) * d + static_cast<size_t>(t)) * kLanes + j % kLanes] =
          centroids[static_cast<size_t>(j) * d + static_cast<size_t>(t)];
  return by_dim;
}

void nearest_small(const float* x, int64_t first, int64_t last, int d, const float* by_dim, int k, int* assign,
                   float* dist) {
  for (int64_t i = first; i < last; ++i) {
    const float* row = x + i * d;
    int best = 0;
    float best_d = 0.0f;
    for (int g = 0; g * kLanes < k; ++g) {
      // Each lane sums its centroid's squares in dimension order, as a plain loop would (no fused
      // multiply-add, so every CPU gets the same sums).
      __m128 s0 = _mm_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
      const float* c = by_dim + static_cast<size_t>(g) * d * kLanes;
      for (int t = 0; t < d; ++t, c += kLanes) {
        const __m128 v = _mm_set1_ps(row[t]);
        const __m128 d0 = _mm_sub_ps(v, _mm_loadu_ps(c)), d1 = _mm_sub_ps(v, _mm_loadu_ps(c + 4));
        const __m128 d2 = _mm_sub_ps(v, _mm_loadu_ps(c + 8)), d3 = _mm_sub_ps(v, _mm_loadu_ps(c + 12));
        s0 = _mm_add_ps(s0, _mm_mul_ps(d0, d0)), s1 = _mm_add_ps(s1, _mm_mul_ps(d1, d1));
        s2 = _mm_add_ps(s2, _mm_mul_ps(d2, d2)), s3 = _mm_add_ps(s3, _mm_mul_ps(d3, d3));
      }
      alignas(16) float s[kLanes];
      _mm_store_ps(s, s0), _mm_store_ps(s + 4, s1), _mm_store_ps(s + 8, s2), _mm_store_ps(s + 12, s3);
      const int lanes = std::min(kLanes, k - g * kLanes);
      for (int l = lanes; l < kLanes; ++l) s[l] = std::numeric_limits<float>::infinity();
      // The group's smallest sum and the first lane holding it.
      __m128 low = _mm_min_ps(_mm_min_ps(_mm_load_ps(s), _mm_load_ps(s + 4)), _mm_min_ps(_mm_load_ps(s + 8), _mm_load_ps(s + 12)));
      low = _mm_min_ps(low, _mm_shuffle_ps(low, low, _MM_SHUFFLE(1, 0, 3, 2)));
      low = _mm_min_ps(low, _mm_shuffle_ps(low, low, _MM_SHUFFLE(2, 3, 0, 1)));
      const int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(s), low)) | _mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(s + 4), low)) << 4 |
                       _mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(s + 8), low)) << 8 |
                       _mm_movemask_ps(_mm_cmpeq_ps(_mm_load_ps(s + 12), low)) << 12;
      const float group_d = _mm_cvtss_f32(low);
      if (g == 0 || group_d < best_d) {
        best = g * kLanes + (mask == 0 ? 0 : __builtin_ctz(static_cast<unsigned>(mask)));
        best_d = mask == 0 ? s[0] : group_d;
      }
    }
    assign[i] = best;
    if (dist != nullptr) dist[i] = best_d;
  }
}

// Work (row-centroid-dimension products) below which a call runs on the calling thread alone.
constexpr double kParallelWork = 4e6;

// Lloyd rounds from the given centroids: assignments, then each cluster's mean; an empty cluster
// restarts at the worst-served row, which then counts as served. Stops between rounds when asked.
void lloyd_rounds(const float* x, int64_t n, int d, int k, int iters, float* centroids) {
  const size_t dim = static_cast<size_t>(d);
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
      const int64_t far = std::max_element(dist.begin(), dist.end()) - dist.begin();
      std::memcpy(cj, x + static_cast<size_t>(far) * dim, dim * sizeof(float));
      dist[static_cast<size_t>(far)] = 0.0f;
    }
  }
  checkpoint.finish();
}

}  // namespace

void nearest_centroids(const float* x, int64_t n, int d, const float* centroids, int k, int* assign, float* dist) {
  const bool parallel = static_cast<double>(n) * k * d >= kParallelWork;
  if (d <= kSmallDim) {
    const std::vector<float> by_dim = lanes_by_dim(centroids, k, d);
    constexpr int64_t kRows = 1024;
    const int64_t chunks = (n + kRows - 1) / kRows;
#pragma omp parallel for schedule(static) if (parallel)
    for (int64_t c = 0; c < chunks; ++c)
      nearest_small(x, c * kRows, std::min(n, (c + 1) * kRows), d, by_dim.data(), k, assign, dist);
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

  lloyd_rounds(x, n, d, k, iters, centroids);
}

namespace {

// Centroids split_and_merge moves at most, the Lloyd rounds after, and a split's 2-means rounds.
constexpr int kSplitMergeRounds = 32;
constexpr int kSplitMergeLloyd = 3;
constexpr int kSplitIters = 8;

// |a - b|^2 over d floats, summed in double.
double squared_sum(const float* a, const float* b, int d) {
  double s = 0.0;
  for (int t = 0; t < d; ++t) s += (static_cast<double>(a[t]) - b[t]) * (static_cast<double>(a[t]) - b[t]);
  return s;
}

}  // namespace

void split_and_merge(const float* rows, int64_t n, int d, int k, float* cent) {
  if (k < 3 || n < 2 * static_cast<int64_t>(k)) return;
  const size_t dim = static_cast<size_t>(d);
  std::vector<int> assign(static_cast<size_t>(n));
  std::vector<float> dist(static_cast<size_t>(n));
  auto centroid = [&](int j) { return cent + static_cast<size_t>(j) * dim; };
  std::vector<int64_t> members;
  std::vector<float> halves(2 * dim);
  auto row = [&](int64_t i) { return rows + static_cast<size_t>(i) * dim; };
  // Assignments, and each cell's count and squared error, kept up to date through the moves
  // (rows keep their cell unless a move changes it; the Lloyd rounds after settle the rest).
  nearest_centroids(rows, n, d, cent, k, assign.data(), dist.data());
  std::vector<int64_t> count(static_cast<size_t>(k), 0);
  std::vector<double> sse(static_cast<size_t>(k), 0.0);
  for (int64_t i = 0; i < n; ++i) {
    ++count[static_cast<size_t>(assign[static_cast<size_t>(i)])];
    sse[static_cast<size_t>(assign[static_cast<size_t>(i)])] += dist[static_cast<size_t>(i)];
  }
  for (int round = 0; round < kSplitMergeRounds; ++round) {
    // The cheapest merge: n_a n_b / (n_a + n_b) |c_a - c_b|^2 more squared error.
    double merge = std::numeric_limits<double>::infinity();
    int ma = -1, mb = -1;
    for (int a = 0; a < k; ++a)
      for (int b = a + 1; b < k; ++b) {
        const double na = static_cast<double>(count[static_cast<size_t>(a)]), nb = static_cast<double>(count[static_cast<size_t>(b)]);
        const double cost = na + nb > 0 ? na * nb / (na + nb) * squared_sum(centroid(a), centroid(b), d) : 0.0;
        if (cost < merge) merge = cost, ma = a, mb = b;
      }
    // The cell of the largest squared error other than those two, split by 2-means from its
    // member farthest from its centroid and the member farthest from that one.
    int s = -1;
    for (int j = 0; j < k; ++j)
      if (j != ma && j != mb && count[static_cast<size_t>(j)] >= 2 && (s < 0 || sse[static_cast<size_t>(j)] > sse[static_cast<size_t>(s)])) s = j;
    if (s < 0 || ma < 0) break;
    members.clear();
    for (int64_t i = 0; i < n; ++i)
      if (assign[static_cast<size_t>(i)] == s) members.push_back(i);
    int64_t far = members[0];
    for (const int64_t i : members)
      if (dist[static_cast<size_t>(i)] > dist[static_cast<size_t>(far)]) far = i;
    int64_t other = members[0];
    double od = -1.0;
    for (const int64_t i : members) {
      const double e = squared_sum(row(i), row(far), d);
      if (e > od) od = e, other = i;
    }
    std::copy(row(far), row(far) + d, halves.begin());
    std::copy(row(other), row(other) + d, halves.begin() + static_cast<ptrdiff_t>(dim));
    double split = 0.0;
    for (int it = 0; it < kSplitIters; ++it) {
      std::vector<double> sum(2 * dim, 0.0);
      int64_t c[2] = {0, 0};
      split = 0.0;
      for (const int64_t i : members) {
        const double d0 = squared_sum(row(i), halves.data(), d), d1 = squared_sum(row(i), halves.data() + dim, d);
        const size_t h = d1 < d0 ? 1 : 0;
        split += std::min(d0, d1);
        ++c[h];
        for (size_t t = 0; t < dim; ++t) sum[h * dim + t] += row(i)[t];
      }
      for (size_t h = 0; h < 2; ++h)
        if (c[h] > 0)
          for (size_t t = 0; t < dim; ++t) halves[h * dim + t] = static_cast<float>(sum[h * dim + t] / static_cast<double>(c[h]));
    }
    if (!(sse[static_cast<size_t>(s)] - split > merge)) break;
    // a takes the pair's weighted mean and b's rows; b and s take the two halves of s's rows.
    const double na = static_cast<double>(count[static_cast<size_t>(ma)]), nb = static_cast<double>(count[static_cast<size_t>(mb)]);
    if (na + nb > 0)
      for (size_t t = 0; t < dim; ++t)
        centroid(ma)[t] = static_cast<float>((na * centroid(ma)[t] + nb * centroid(mb)[t]) / (na + nb));
    std::copy(halves.begin(), halves.begin() + static_cast<ptrdiff_t>(dim), centroid(s));
    std::copy(halves.begin() + static_cast<ptrdiff_t>(dim), halves.end(), centroid(mb));
    for (const int j : {ma, mb, s}) count[static_cast<size_t>(j)] = 0, sse[static_cast<size_t>(j)] = 0.0;
    for (int64_t i = 0; i < n; ++i) {
      int& at = assign[static_cast<size_t>(i)];
      if (at == mb) at = ma;
      if (at == s) {
        const double d0 = squared_sum(row(i), centroid(s), d), d1 = squared_sum(row(i), centroid(mb), d);
        at = d1 < d0 ? mb : s;
      }
      if (at == ma || at == mb || at == s) {
        dist[static_cast<size_t>(i)] = static_cast<float>(squared_sum(row(i), centroid(at), d));
        ++count[static_cast<size_t>(at)];
        sse[static_cast<size_t>(at)] += dist[static_cast<size_t>(i)];
      }
    }
  }
  lloyd_rounds(rows, n, d, k, kSplitMergeLloyd, cent);
}

}  // namespace lumek
