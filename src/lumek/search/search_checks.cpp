/*
 * Gatekeeping done before a searcher is built: one group of checks rejects graphs whose walk would
 * read a bad id or have no start, another rejects unusable sub-space counts, and the last compares
 * an estimated size with the memory available. The checks run in dependency order, sizes and signs
 * first, because later ones index arrays or cast values that the earlier ones have bounded. The
 * estimate reads node degrees and upper levels from the graph without validating them itself.
 */
#include "lumek/search/search_checks.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "lumek/common/check.h"
#include "lumek/common/system_memory.h"
#include "lumek/quant/pq4_blocks.h"
#include "lumek/quant/pq4_codebook.h"

namespace lumek {

namespace {

// The range is half open. Callers pass lo = 0 where every entry must be a node, and lo = -1 where
// -1 marks an empty slot.
void check_ids(const int* ids, size_t count, int lo, int n, const char* what) {
  for (size_t i = 0; i < count; ++i)
    check(ids[i] >= lo && ids[i] < n, "graph %s holds id %d outside [%d, %d)", what, ids[i], lo, n);
}

}  // namespace

void check_search_graph(const Graph<int>& g, int64_t nb) {
  check(g.N >= 1, "graph is empty: it has no nodes to search");
  // A node id doubles as the row number of its base vector, so spare vectors are fine but spare
  // nodes are not.
  check(g.N <= nb, "graph has %d nodes but only %lld base vectors were given", g.N, static_cast<long long>(nb));
  check(g.K >= 0 && (g.K == 0 || g.data != nullptr), "graph has no adjacency rows");
  check(!g.eps.empty() || g.layers != nullptr,
        "graph has neither entry points nor upper levels: a search would have nowhere to start");
  check_ids(g.eps.data(), g.eps.size(), 0, g.N, "entry-point list");
  // Covers all slots, including those after a row's first -1, where the walk stops reading.
  check_ids(g.data, g.slots(), -1, g.N, "adjacency");
  if (const UpperLayers* up = g.layers.get()) {
    // These sizes must hold before the loop below indexes levels and lists by node.
    check(up->N == g.N && up->levels.size() == static_cast<size_t>(g.N) && up->lists.size() == static_cast<size_t>(g.N),
          "graph upper levels cover %d nodes, the graph has %d", up->N, g.N);
    // A negative K would turn into a huge size_t in the slot count below.
    check(up->K >= 0, "graph upper levels have negative width %d", up->K);
    check(up->ep >= 0 && up->ep < g.N, "graph upper-level entry %d is outside [0, %d)", up->ep, g.N);
    for (int i = 0; i < g.N; ++i) {
      // Level l occupies slots (l - 1) * K up to l * K, so a node with 3 levels at K = 16 needs at
      // least 48 slots.
      check(up->levels[i] >= 0 && up->lists[i].size() >= static_cast<size_t>(up->levels[i]) * static_cast<size_t>(up->K),
            "graph node %d has %d upper levels but %zu upper-level slots", i, up->levels[i], up->lists[i].size());
      check_ids(up->lists[i].data(), up->lists[i].size(), -1, g.N, "upper-level list");
    }
  }
}

void check_subspace_count(int64_t dim, int level, int n) {
  check(n >= 0, "subspaces must be 0 (chosen from the data) or positive, got %d", n);
  if (n == 0) return;
  check(level == 4, "subspaces sets the codes of level 4; level %d has none", level);
  // Bounds dim before the narrowing cast to int below.
  check(dim >= 1 && dim <= INT32_MAX, "subspaces needs vectors of 1 to %d dimensions, got %lld", INT32_MAX,
        static_cast<long long>(dim));
  PQ4Codebook::check_subspace_count(static_cast<int>(dim), n);
}

double searcher_memory_need(const Graph<int>& g, int64_t nb, int64_t dim, int level, int subspaces) {
  if (level == 4 && dim >= 1 && dim <= INT32_MAX) {
    // Float vectors, each node's own code, and its block: a group of ids and codes per 16
    // neighbours (counted as data in several coarse cells lays them out, the larger layout).
    const int nsub = std::max(PQ4Codebook(static_cast<int>(dim), 0, L2).padded_subspaces(), PQ4Codebook::padded_count(subspaces));
    // Summed as a double, so large graphs cannot overflow an integer count.
    double groups = 0.0;
    for (int u = 0; u < g.N; ++u) groups += PQ4Blocks::groups_for(g.degree(u));
    // Upper levels: a block per node and level, at most K wide.
    if (g.layers)
      for (int level : g.layers->levels) groups += static_cast<double>(level) * PQ4Blocks::groups_for(g.layers->K);
    return static_cast<double>(g.N) * (static_cast<double>(dim) * 4.0 + nsub) +
           groups * static_cast<double>(PQ4Blocks::group_bytes_for(nsub, PQ4Blocks::Layout::kCells));
  }
  // Each level's codes, rows padded as its quantizer pads them, beside the graph's rows; level 2
  // also keeps an exact float copy of every vector for its re-ranking.
  const auto padded = [dim](int64_t m) { return static_cast<double>((dim + m - 1) / m * m); };
  // With dim = 100, padded(16) is 112 and padded(128) is 128: level 0 takes 448 bytes per vector,
  // level 1 takes 112, and level 2 takes 64 + 448 = 512.
  double per_vector = 0.0;
  if (level == 0) per_vector = padded(16) * 4.0;
  if (level == 1 || level == 3) per_vector = padded(16);
  if (level == 2) per_vector = padded(128) / 2.0 + padded(16) * 4.0;
  return static_cast<double>(g.slots()) * sizeof(int) + static_cast<double>(nb) * per_vector;
}

void check_searcher_fits(const Graph<int>& g, int64_t nb, int64_t dim, int level, int subspaces) {
  check_fits_in_memory(searcher_memory_need(g, nb, dim, level, subspaces),
                       format("a level %d searcher over %lld vectors of dimension %lld", level,
                              static_cast<long long>(nb), static_cast<long long>(dim))
                           .c_str());
}

}  // namespace lumek
