#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/search/sub_cells.h"

namespace {

// Rows of d floats in cells, each cell far from the others.
struct Cells {
  explicit Cells(int dim) : d(dim) {}
  int d;
  std::vector<float> data;
  std::vector<uint8_t> cell_of;
  std::vector<int> cluster;  // each row's cluster (-1 in a spread cloud)
  int clusters = 0;
  std::mt19937 engine{7};

  // Appends to cell c k tight clusters (centres about 40 apart, unit noise) of `per` rows each,
  // their rows interleaved, or for k = 0 one spread cloud of `per` rows.
  void add(int c, int k, int per) {
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<std::vector<float>> centres(static_cast<size_t>(std::max(k, 1)), std::vector<float>(static_cast<size_t>(d)));
    for (auto& centre : centres)
      for (float& x : centre) x = 1000.0f * static_cast<float>(c) + (k == 0 ? 0.0f : 40.0f * noise(engine));
    for (int i = 0; i < per * std::max(k, 1); ++i) {
      const size_t which = static_cast<size_t>(i % std::max(k, 1));
      for (int t = 0; t < d; ++t) data.push_back(centres[which][static_cast<size_t>(t)] + (k == 0 ? 10.0f : 1.0f) * noise(engine));
      cell_of.push_back(static_cast<uint8_t>(c));
      cluster.push_back(k == 0 ? -1 : clusters + static_cast<int>(which));
    }
    clusters += k;
  }
  int64_t rows() const { return static_cast<int64_t>(cell_of.size()); }
};

}  // namespace

// A cell holding tight clusters splits into one sub-cell per cluster; a spread cloud stays
// whole up to the size cap and is cut in parts past it; a cell too small for two sub-cells of
// kMinSubRows stays whole; every sub-cell holds rows of its own cell, numbered cell by cell,
// its centroid their mean; thread counts agree.
LUMEK_TEST(cells_split_along_their_clusters_and_past_the_size_cap) {
  using namespace lumek::sub_cells;
  Cells cells(8);
  const int big = kMaxWholeRows + kMaxWholeRows / 2;
  cells.add(0, 4, 300);
  cells.add(1, 0, 2000);
  cells.add(2, 2, 300);
  cells.add(3, 0, big);
  cells.add(4, 2, kMinSubRows / 2 - 10);
  const int d = cells.d;
  const int64_t n = cells.rows();
  const int saved = omp_get_max_threads();
  omp_set_num_threads(1);
  const lumek::SubCells one = lumek::split_cells(cells.data.data(), n, d, cells.cell_of.data(), 5, 3);
  omp_set_num_threads(2);
  const lumek::SubCells two = lumek::split_cells(cells.data.data(), n, d, cells.cell_of.data(), 5, 3);
  omp_set_num_threads(saved);
  CHECK(one.first == two.first && one.of_row == two.of_row && one.centroids == two.centroids);

  auto subs = [&](int c) { return one.first[static_cast<size_t>(c) + 1] - one.first[static_cast<size_t>(c)]; };
  CHECK(one.first.size() == 6 && one.first.front() == 0);
  CHECK_EQ(subs(0), 4);
  CHECK_EQ(subs(1), 1);
  CHECK_EQ(subs(2), 2);
  CHECK_EQ(subs(3), (big + kMaxWholeRows - 1) / kMaxWholeRows);
  CHECK_EQ(subs(4), 1);
  const int total = one.first.back();
  CHECK(static_cast<int>(one.centroids.size()) == total * d);

  // Each row's sub-cell lies in its own cell; a cluster's rows share one sub-cell, which holds
  // no other cluster.
  std::vector<int> cluster_sub(static_cast<size_t>(cells.clusters), -1), sub_cluster(static_cast<size_t>(total), -2);
  std::vector<double> sum(static_cast<size_t>(total) * d, 0.0);
  std::vector<int> count(static_cast<size_t>(total), 0);
  for (int64_t i = 0; i < n; ++i) {
    const int s = one.of_row[static_cast<size_t>(i)], c = cells.cell_of[static_cast<size_t>(i)];
    CHECK(s >= one.first[static_cast<size_t>(c)] && s < one.first[static_cast<size_t>(c) + 1]);
    ++count[static_cast<size_t>(s)];
    for (int t = 0; t < d; ++t) sum[static_cast<size_t>(s) * d + t] += cells.data[static_cast<size_t>(i) * d + t];
    const int k = cells.cluster[static_cast<size_t>(i)];
    if (k >= 0 && c != 4) {
      if (cluster_sub[static_cast<size_t>(k)] < 0) cluster_sub[static_cast<size_t>(k)] = s;
      if (sub_cluster[static_cast<size_t>(s)] == -2) sub_cluster[static_cast<size_t>(s)] = k;
      CHECK(cluster_sub[static_cast<size_t>(k)] == s && sub_cluster[static_cast<size_t>(s)] == k);
    }
  }
  for (int s = 0; s < total; ++s) {
    CHECK(count[static_cast<size_t>(s)] > 0);
    for (int t = 0; t < d; ++t)
      CHECK(std::fabs(one.centroids[static_cast<size_t>(s) * d + t] - sum[static_cast<size_t>(s) * d + t] / count[static_cast<size_t>(s)]) < 1e-2);
  }
  // The parts of the cloud past the cap hold a fair share each.
  for (int s = one.first[3]; s < one.first[4]; ++s) CHECK(count[static_cast<size_t>(s)] > big / 8);
}

// An empty cell takes no sub-cell; a row outside the cells is refused.
LUMEK_TEST(empty_cells_take_no_sub_cell_and_rows_outside_the_cells_are_refused) {
  Cells cells(4);
  cells.add(2, 2, 300);
  const lumek::SubCells out = lumek::split_cells(cells.data.data(), cells.rows(), 4, cells.cell_of.data(), 3, 1);
  CHECK(out.first == (std::vector<int>{0, 0, 0, 2}));
  cells.cell_of[5] = 3;
  CHECK_THROWS(lumek::split_cells(cells.data.data(), cells.rows(), 4, cells.cell_of.data(), 3, 1));
}
