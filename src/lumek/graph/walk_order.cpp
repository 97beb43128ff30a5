/*
 * Numbers nodes breadth-first, with the output vector doubling as the queue, and inverts such a
 * numbering.
 */
#include "lumek/graph/walk_order.h"

#include <cstdint>

namespace lumek {

std::vector<int> breadth_first_order(const Graph<int>& g, const std::vector<int>& starts) {
  const int n = g.N;
  std::vector<int> order;
  order.reserve(static_cast<size_t>(n));
  std::vector<uint8_t> seen(static_cast<size_t>(n), 0);
  auto visit = [&](int v) {
    // Out-of-range starts and repeats are dropped here, so order never outgrows n.
    if (v < 0 || v >= n || seen[static_cast<size_t>(v)] != 0) return;
    seen[static_cast<size_t>(v)] = 1;
    order.push_back(v);
  };
  for (const int s : starts) visit(s);
  for (size_t head = 0; head < order.size(); ++head) {
    const int* row = g.row(order[head]);
    for (int s = 0; s < g.K && row[s] != -1; ++s) visit(row[s]);
  }
  // Leftovers are appended without expanding their rows.
  for (int v = 0; v < n; ++v) visit(v);
  return order;
}

std::vector<int> inverse_order(const std::vector<int>& order) {
  std::vector<int> inv(order.size());
  // Each entry is used as an index, so order must be a permutation: {2, 0, 1} gives {1, 2, 0}.
  for (size_t w = 0; w < order.size(); ++w) inv[static_cast<size_t>(order[w])] = static_cast<int>(w);
  return inv;
}

}  // namespace lumek
