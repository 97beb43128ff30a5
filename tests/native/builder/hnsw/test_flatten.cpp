#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "../../harness.h"
#include "lumek/builder/hnsw_builder.h"

// Points on a line at x = label, inserted in shuffled order so that internal ids differ from
// labels. On a line the nearest point on each side is always kept by the neighbour heuristic,
// so every flattened list, read in labels, must hold the nearest labels present on its level.
LUMEK_TEST(hnsw_flatten_speaks_labels) {
  const int n = 300;
  std::vector<float> xs(n);
  std::iota(xs.begin(), xs.end(), 0.0f);
  std::vector<int> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), std::mt19937(42));
  hnswlib::L2Space space(1);
  hnswlib::HierarchicalNSW<float> index(&space, n, 2, 16);
  for (int label : order) index.addPoint(&xs[label], static_cast<hnswlib::labeltype>(label));
  CHECK(index.internalId(static_cast<hnswlib::labeltype>(order[1])) == 1 && order[1] != 1);

  const lumek::Graph<int> g = lumek::flatten_hierarchy(index);
  CHECK_EQ(g.N, n);
  CHECK_EQ(g.K, 4);
  CHECK(g.eps.empty());
  CHECK(g.layers != nullptr);
  const lumek::UpperLayers& up = *g.layers;
  CHECK_EQ(up.K, 2);
  CHECK_EQ(up.levels[up.ep], *std::max_element(up.levels.begin(), up.levels.end()));

  auto holds = [](const int* slots, int k, int id) { return std::find(slots, slots + k, id) != slots + k; };
  for (int i = 0; i < n; ++i) {
    if (i > 0) CHECK(holds(g.row(i), g.K, i - 1));
    if (i + 1 < n) CHECK(holds(g.row(i), g.K, i + 1));
    CHECK_EQ(up.lists[i].size(), static_cast<size_t>(up.levels[i] * up.K));
    for (int l = 1; l <= up.levels[i]; ++l) {
      const int* slots = up.lists[i].data() + (l - 1) * up.K;
      int left = i - 1, right = i + 1;
      while (left >= 0 && up.levels[left] < l) --left;
      while (right < n && up.levels[right] < l) ++right;
      if (left >= 0) CHECK(holds(slots, up.K, left));
      if (right < n) CHECK(holds(slots, up.K, right));
    }
  }
}
