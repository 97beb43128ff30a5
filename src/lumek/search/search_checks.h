// The conditions under which a graph can be searched over a set of base vectors.
#pragma once

#include <cstdint>

#include "lumek/graph/graph.h"

namespace lumek {

// Throws std::invalid_argument unless every id the walk can read names one of the nb base
// vectors and the walk has somewhere to start: at least one node, no more nodes than base
// vectors, ids in range, and entry points or upper levels.
void check_search_graph(const Graph<int>& graph, int64_t nb);

}  // namespace lumek
