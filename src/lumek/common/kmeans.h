// Lloyd's k-means under squared L2, shared by the fast-scan codebooks (16 centroids per
// sub-space) and the entry points of flat graphs (a few dozen centroids of the whole set).
#pragma once

#include <cstdint>

namespace lumek {

// Clusters the n rows of d floats at x into k centroids (k * d floats written to centroids).
// Starts from k rows drawn by k-means++ with seed and runs `iters` assignment/update rounds; a
// cluster left empty takes the row farthest from its own centroid. The same input and seed give
// the same centroids whatever the thread count: every sum runs in row order. Requires 1 <= k <= n.
// Throws Interrupted when the calling thread's hooks ask it to stop between rounds.
void kmeans(const float* x, int64_t n, int d, int k, int iters, uint32_t seed, float* centroids);

// Moves k-means' centroids out of its local minima (two centroids sharing one cluster while
// another covers two): each round gives one centroid of the pair whose merging costs the least
// squared error to the cell whose split in two (a small 2-means) saves the most, while that saves
// more than the merge costs; Lloyd rounds then settle them. n rows of d floats at x; k centroids
// (k * d floats) in centroids, refined in place. Deterministic whatever the thread count.
void split_and_merge(const float* x, int64_t n, int d, int k, float* centroids);

// For each of the n rows, the index of its nearest centroid (the lowest index among equals),
// and, when dist is not null, that squared distance.
void nearest_centroids(const float* x, int64_t n, int d, const float* centroids, int k, int* assign, float* dist);

}  // namespace lumek
