// Neighbours for the free lanes of the fast-scan level's blocks. A node's neighbour codes are
// scored 16 at a time, so a node listing fewer neighbours than its groups hold leaves lanes that
// are scored for nothing (on a pruned graph, about a third of them). Those lanes take the node's
// nearest neighbours of neighbours that it does not list yet: more candidates per expansion for
// the same scan, so a walk reaches a given recall with fewer expansions.
#pragma once

#include <cstdint>
#include <vector>

#include "lumek/common/metric.h"
#include "lumek/graph/graph.h"

namespace lumek {

// Extra neighbours of every node: those of node u at ids[first[u]] .. ids[first[u + 1] - 1].
struct ExtraNeighbours {
  std::vector<int64_t> first;
  std::vector<int> ids;
};

// For each node u of g (its row ids), the neighbours of its neighbours (the lists of its first
// neighbours, until some 64 ids) that are neither u nor listed by u, nearest to u first (equal
// distances by id) under metric over data (g.N rows of d floats), as many as fill its degree up
// to a multiple of group (none for a node without neighbours); where u has fewer such nodes, -1
// fills the rest of its range. The same result for any thread count; Ctrl-C stops it.
ExtraNeighbours nearest_two_hop(const Graph<int>& g, const float* data, int d, Metric metric, int group);

}  // namespace lumek
