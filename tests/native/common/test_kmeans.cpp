#include <cmath>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/common/kmeans.h"

namespace {
// `per` points around each of `centers` well-separated centres in d dimensions.
std::vector<float> blobs(int centers, int per, int d, std::vector<float>& truth) {
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  truth.assign(static_cast<size_t>(centers) * d, 0.0f);
  for (int c = 0; c < centers; ++c)
    for (int t = 0; t < d; ++t) truth[static_cast<size_t>(c) * d + t] = static_cast<float>(10 * c + 3 * t);
  std::vector<float> x;
  for (int i = 0; i < per; ++i)
    for (int c = 0; c < centers; ++c)
      for (int t = 0; t < d; ++t) x.push_back(truth[static_cast<size_t>(c) * d + t] + noise(rng));
  return x;
}
}  // namespace

LUMEK_TEST(kmeans_finds_separated_clusters_and_assigns_rows_to_them) {
  const int centers = 5, per = 40, d = 3;
  std::vector<float> truth;
  const std::vector<float> x = blobs(centers, per, d, truth);
  std::vector<float> cent(static_cast<size_t>(centers) * d);
  lumek::kmeans(x.data(), centers * per, d, centers, 20, 1, cent.data());
  // Every true centre has a centroid within the noise, and each row is assigned to it.
  std::vector<int> near(centers);
  lumek::nearest_centroids(truth.data(), centers, d, cent.data(), centers, near.data(), nullptr);
  std::vector<int> assign(static_cast<size_t>(centers) * per);
  std::vector<float> dist(assign.size());
  lumek::nearest_centroids(x.data(), centers * per, d, cent.data(), centers, assign.data(), dist.data());
  for (int c = 0; c < centers; ++c) {
    for (int t = 0; t < d; ++t)
      CHECK(std::fabs(cent[static_cast<size_t>(near[c]) * d + t] - truth[static_cast<size_t>(c) * d + t]) < 0.05f);
    for (int i = 0; i < per; ++i) CHECK_EQ(assign[static_cast<size_t>(i) * centers + c], near[c]);
  }
  for (float v : dist) CHECK(v < 0.2f);
}

LUMEK_TEST(kmeans_with_k_equal_to_n_and_repeated_rows_keeps_every_centroid_a_row) {
  // Four rows, two of them equal: a duplicate start leaves a cluster empty, which restarts at a row.
  const std::vector<float> x = {0, 0, 0, 0, 5, 5, 9, 1};
  std::vector<float> cent(8);
  lumek::kmeans(x.data(), 4, 2, 4, 5, 3, cent.data());
  for (int j = 0; j < 4; ++j) {
    bool is_row = false;
    for (int i = 0; i < 4; ++i) is_row = is_row || (cent[2 * j] == x[2 * i] && cent[2 * j + 1] == x[2 * i + 1]);
    CHECK(is_row);
  }
  CHECK_THROWS(lumek::kmeans(x.data(), 4, 2, 5, 5, 3, cent.data()));
}

LUMEK_TEST(nearest_centroids_of_short_rows_match_a_plain_scan) {
  // Short rows take a path that scores 16 centroids side by side: it must give a plain scan's
  // sums bit for bit and its first lowest index, across group edges and with tied centroids.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-2.0f, 2.0f);
  for (const int d : {1, 3, 4, 8, 12, 16}) {
    for (const int k : {1, 5, 16, 17, 40}) {
      const int n = 300;
      std::vector<float> x(static_cast<size_t>(n) * d), cent(static_cast<size_t>(k) * d);
      for (auto& v : x) v = value(rng);
      for (auto& v : cent) v = value(rng);
      // Centroid k-1 repeats centroid k/2, and row 0 sits on it: the tie goes to the lower index.
      std::copy(cent.begin() + (k / 2) * d, cent.begin() + (k / 2 + 1) * d, cent.begin() + (k - 1) * d);
      std::copy(cent.begin() + (k / 2) * d, cent.begin() + (k / 2 + 1) * d, x.begin());
      std::vector<int> assign(static_cast<size_t>(n));
      std::vector<float> dist(static_cast<size_t>(n));
      lumek::nearest_centroids(x.data(), n, d, cent.data(), k, assign.data(), dist.data());
      for (int i = 0; i < n; ++i) {
        int best = 0;
        float best_d = 0.0f;
        for (int j = 0; j < k; ++j) {
          float s = 0.0f;
          for (int t = 0; t < d; ++t) {
            const float diff = x[static_cast<size_t>(i) * d + t] - cent[static_cast<size_t>(j) * d + t];
            s += diff * diff;
          }
          if (j == 0 || s < best_d) best = j, best_d = s;
        }
        CHECK_EQ(assign[static_cast<size_t>(i)], best);
        CHECK_EQ(dist[static_cast<size_t>(i)], best_d);
      }
      CHECK_EQ(assign[0], k / 2);
    }
  }
}

// Two centroids in one cluster and one between two others, where Lloyd rounds alone stay: the
// split and merge rounds give each cluster its own centroid; centroids already right stay.
LUMEK_TEST(split_and_merge_moves_centroids_out_of_a_local_minimum) {
  const int centers = 3, per = 40, d = 3;
  std::vector<float> truth;
  const std::vector<float> x = blobs(centers, per, d, truth);
  auto check_one_each = [&](const std::vector<float>& cent) {
    std::vector<int> near(centers);
    lumek::nearest_centroids(truth.data(), centers, d, cent.data(), centers, near.data(), nullptr);
    CHECK(near[0] != near[1] && near[1] != near[2] && near[0] != near[2]);
    for (int c = 0; c < centers; ++c)
      for (int t = 0; t < d; ++t)
        CHECK(std::fabs(cent[static_cast<size_t>(near[c]) * d + t] - truth[static_cast<size_t>(c) * d + t]) < 0.05f);
  };
  std::vector<float> cent(truth);
  for (int t = 0; t < d; ++t) {
    cent[static_cast<size_t>(t)] = truth[static_cast<size_t>(t)] - 0.1f;   // cluster 0 ...
    cent[static_cast<size_t>(d + t)] = truth[static_cast<size_t>(t)] + 0.1f;  // ... twice
    cent[static_cast<size_t>(2 * d + t)] = 0.5f * (truth[static_cast<size_t>(d + t)] + truth[static_cast<size_t>(2 * d + t)]);
  }
  lumek::split_and_merge(x.data(), centers * per, d, centers, cent.data());
  check_one_each(cent);
  std::vector<float> right(truth);
  lumek::split_and_merge(x.data(), centers * per, d, centers, right.data());
  check_one_each(right);
}
