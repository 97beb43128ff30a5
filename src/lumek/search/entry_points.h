// Entry points of a flat graph spread over its data. A graph without upper levels starts every
// walk at its few entry points; on data made of tight clusters joined by a handful of edges the
// walk may never cross to the cluster a query lies in. Starting it from a row near each k-means
// centroid puts a start in every dense region.
#pragma once

#include <cstdint>
#include <vector>

#include "lumek/graph/graph.h"

namespace lumek {

// Appends the ids to graph.eps, skipping ones already listed. Throws std::invalid_argument,
// adding nothing, for a graph with upper levels (its walk starts from their descent) or an id
// that is not a node.
void add_entry_points(Graph<int>& graph, const std::vector<int>& ids);

// Throws std::invalid_argument unless count is 0 (off) or positive on a graph without upper
// levels (a graph with them starts every walk from their descent).
void check_entry_point_count(const Graph<int>& graph, int count);

// Rows k-means trains on at most; larger sets are sampled (seeded) down to this size, or to
// `count` rows when more centroids are asked for.
constexpr int64_t kEntrySampleRows = 20000;

// The seed the front ends choose with, so that the same data always gets the same entry points.
constexpr uint32_t kEntryPointSeed = 1;

// The row of data (n rows of d floats) nearest to each of min(count, n) k-means centroids, in
// centroid order with repeats dropped (the lowest row among equally near ones). count >= n gives
// every row; count <= 0 none. The same input and seed give the same rows whatever the thread
// count. Cost: k-means over min(n, max(kEntrySampleRows, count)) rows, then one pass over the n
// rows (interruptible through the calling thread's hooks).
std::vector<int> choose_entry_points(const float* data, int64_t n, int d, int count, uint32_t seed);

}  // namespace lumek
