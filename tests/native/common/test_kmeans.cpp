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
