// A renumbering of graph nodes for memory locality: breadth-first from the entry points, so
// nodes a walk meets together lie close together in every per-node store.
#pragma once

#include <vector>

#include "lumek/graph/graph.h"

namespace lumek {

// order[w] = the node given walk number w: breadth-first over the adjacency rows (each row up to
// its first -1) from `starts` in turn; nodes no start reaches follow in id order. Every node
// appears exactly once.
std::vector<int> breadth_first_order(const Graph<int>& g, const std::vector<int>& starts);

// The inverse of a permutation: inv[order[w]] = w.
std::vector<int> inverse_order(const std::vector<int>& order);

}  // namespace lumek
