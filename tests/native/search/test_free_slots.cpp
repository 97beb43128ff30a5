#include <omp.h>

#include <vector>

#include "../harness.h"
#include "lumek/search/free_slots.h"

namespace {

// Points 0 .. n - 1 on a line (second coordinate 1), each listing the points next to it, except
// point 5, which lists four, and point 9, which lists none.
lumek::Graph<int> line_graph(int n) {
  lumek::Graph<int> g(n, 4);
  for (int u = 0; u < n; ++u) {
    int* row = g.row(u);
    if (u == 9) continue;
    if (u == 5) {
      row[0] = 3, row[1] = 4, row[2] = 6, row[3] = 7;
      continue;
    }
    int s = 0;
    if (u > 0) row[s++] = u - 1;
    if (u + 1 < n && u + 1 != 9) row[s++] = u + 1;
  }
  return g;
}

}  // namespace

// Free lanes take neighbours of neighbours, nearest first under the metric, never the node
// itself or one it lists; fewer candidates leave -1; thread counts agree.
LUMEK_TEST(free_lanes_take_the_nearest_neighbours_of_neighbours) {
  const int n = 12;
  const lumek::Graph<int> g = line_graph(n);
  std::vector<float> data;
  for (int i = 0; i < n; ++i) data.push_back(static_cast<float>(i)), data.push_back(1.0f);
  const int saved = omp_get_max_threads();
  for (const lumek::Metric metric : {lumek::L2, lumek::IP}) {
    omp_set_num_threads(1);
    const lumek::ExtraNeighbours one = lumek::nearest_two_hop(g, data.data(), 2, metric, 4);
    omp_set_num_threads(2);
    const lumek::ExtraNeighbours two = lumek::nearest_two_hop(g, data.data(), 2, metric, 4);
    CHECK(one.first == two.first);
    CHECK(one.ids == two.ids);
    auto extras = [&](int u) {
      return std::vector<int>(one.ids.begin() + one.first[static_cast<size_t>(u)], one.ids.begin() + one.first[static_cast<size_t>(u) + 1]);
    };
    // Node 0 lists 1, whose neighbours are 0 and 2: one candidate for three lanes.
    CHECK(extras(0) == (std::vector<int>{2, -1, -1}));
    // Node 2 lists 1 and 3; two hops reach 0 and 4 at the same distance under L2 (the lower id
    // first), and under IP the larger product first.
    CHECK(extras(2) == (metric == lumek::L2 ? std::vector<int>{0, 4} : std::vector<int>{4, 0}));
    // Node 4 lists 3 and 5; 5 lists 3, 4, 6, 7: candidates 2, 6 (as near as 2) and 7.
    CHECK(extras(4) == (metric == lumek::L2 ? std::vector<int>{2, 6} : std::vector<int>{7, 6}));
    CHECK(extras(5).empty());  // a full group
    CHECK(extras(9).empty());  // no neighbours, no group
    // Node 8 lists only 7 (9 lists nothing), which lists 6 and 8.
    CHECK(extras(8) == (std::vector<int>{6, -1, -1}));
  }
  omp_set_num_threads(saved);
}
