// Reachability repair for the pruned graphs (HNSW's base layer, MERGRAPH): occlusion can leave a
// node with no in-edge at all, most often one of many exact copies of a vector, and a walk from
// the entry points then never finds it.
#pragma once

#include <functional>
#include <vector>

#include "lumek/graph/graph.h"

namespace lumek {

// Links every node that no walk from `entries` reaches (following rows up to their first -1)
// from a reached node near it: the nearest reached node with an empty slot among its own row
// and its row's rows, else among all reached nodes. The id goes into the host's first empty
// slot, so rows keep their order and nothing reached before is cut off. A node is skipped only
// when no reached row has an empty slot. dist(a, b) is the builder's distance between two nodes.
// Returns how many nodes were linked.
int attach_unreachable(Graph<int>& graph, const std::vector<int>& entries, const std::function<float(int, int)>& dist);

}  // namespace lumek
