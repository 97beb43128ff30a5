/*
 * Checks that a copied Graph shares no storage with its source, by changing the source afterwards.
 */
#include "../harness.h"
#include "lumek/graph/graph.h"

LUMEK_TEST(graph_copy_is_deep) {
  lumek::Graph<int> g(3, 4);
  g.row(1)[0] = 2;
  g.eps = {1};
  g.layers = std::make_unique<lumek::UpperLayers>(3, 2, 1);
  g.layers->levels[1] = 1;
  g.layers->lists[1].assign(2, 0);
  lumek::Graph<int> copy(g);
  g.row(1)[0] = 0;
  g.layers->lists[1][0] = 2;
  g.eps.clear();
  CHECK_EQ(copy.row(1)[0], 2);
  // Slots never written read -1, in the copy too.
  CHECK_EQ(copy.row(0)[3], -1);
  CHECK_EQ(copy.layers->lists[1][0], 0);
  CHECK_EQ(copy.eps.size(), size_t{1});
  CHECK(copy.data != g.data);
  // 1 << 21 is 2 MiB.
  CHECK_EQ(reinterpret_cast<uintptr_t>(copy.data) % (uintptr_t{1} << 21), uintptr_t{0});
}
