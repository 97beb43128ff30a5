// Sub-cells of the fast-scan level's coarse cells. A walk on data in several cells starts from
// the members of the query's cell, scanned contiguous; a cell can hold several tight clusters
// (more clusters than the 256 coarse centroids codes take) or, on large data, many thousands of
// rows, and scanning all of it would cost more than the walk. Such a cell is split into
// sub-cells by k-means on its rows, and a walk starts from the sub-cells nearest the query.
#pragma once

#include <cstdint>
#include <vector>

namespace lumek {

struct SubCells {
  std::vector<int> first;        // cell j's sub-cells are numbers first[j] .. first[j + 1] - 1
  std::vector<int> of_row;       // each row's sub-cell
  std::vector<float> centroids;  // sub-cell s's d floats at s * d (the mean of its rows)
};

// Splits the cells of n rows of d floats at data (row i in cell cell_of[i] < cells): a cell is
// split while doubling its sub-cells cuts its rows' squared distance to their nearest sub-cell
// centroid to at most kSplitGain of what it was (tight clusters: to a fraction; rows spread
// evenly: hardly at all), and into sub-cells of at most kMaxWholeRows rows (on average) however
// its rows lie; sub-cells keep kMinSubRows rows on average. Every sub-cell holds a row; the
// sub-cells are numbered cell by cell. The same result for any thread count; Ctrl-C stops it.
SubCells split_cells(const float* data, int64_t n, int d, const uint8_t* cell_of, int cells, uint32_t seed);

namespace sub_cells {
// Tight clusters sharing a cell: one doubling cut 1,000,000 x 128 rows in 1,000 clusters (256
// cells) to 0.64 / 0.07 / 0.99 at 2 / 4 / 8 sub-cells, and five clusters to 0.72 at 2; the rows
// of a cell of sentence embeddings, 0.95-0.97 at 2. Splitting where a doubling cuts to 0.9 took
// that set's walks to 1.6x / 1.4x / 1.1x the queries per second of 0.7 at ef 16 / 64 / 128
// (HNSW M16, the same recall).
constexpr double kSplitGain = 0.9;
constexpr int kMinSubRows = 256;
// Cells of sentence embeddings up to this size seeded whole kept their recall at ef 32-128.
constexpr int kMaxWholeRows = 8192;
constexpr int kMaxSubCells = 32;  // per cell
}  // namespace sub_cells

}  // namespace lumek
