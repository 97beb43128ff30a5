// The conditions under which a graph can be searched over a set of base vectors.
#pragma once

#include <cstdint>

#include "lumek/graph/graph.h"

namespace lumek {

// Throws std::invalid_argument unless every id the walk can read names one of the nb base
// vectors and the walk has somewhere to start: at least one node, no more nodes than base
// vectors, ids in range, and entry points or upper levels.
void check_search_graph(const Graph<int>& graph, int64_t nb);

// Throws std::invalid_argument unless n is a sub-space count a searcher at `level` over vectors
// of dim can take: 0 (chosen from the data) at any level, a positive one at level 4 only, and
// within what its codes hold.
void check_subspace_count(int64_t dim, int level, int n);

// Bytes a searcher at `level` over `graph` and nb vectors of dim holds: its copy of the graph's
// rows and its codes (4, 1, 1/2 and 1 bytes per dimension at levels 0-3, level 2 with a float copy
// besides; at level 4 the float vectors, the codes of `subspaces` sub-spaces, or of as many as an
// automatic choice may take, and the node blocks). A lower estimate.
double searcher_memory_need(const Graph<int>& graph, int64_t nb, int64_t dim, int level, int subspaces = 0);

// Throws OutOfMemory (with the need and the budget) when that searcher cannot fit in the memory
// available, before any of it is built.
void check_searcher_fits(const Graph<int>& graph, int64_t nb, int64_t dim, int level, int subspaces = 0);

}  // namespace lumek
