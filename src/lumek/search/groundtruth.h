// Exact nearest neighbours by brute force.
#pragma once

#include <string>

namespace lumek {

// Fills out[i*top_k .. i*top_k+top_k-1] with query i's top_k nearest base ids, farthest first
// (ties: larger id first). "L2" uses squared L2, any other name the negated inner product.
// Requires 1 <= top_k <= nb; the caller checks.
void compute_groudtrue(const float* base, unsigned nb, const float* query, unsigned nq, unsigned* out, unsigned dim,
                       unsigned top_k, const std::string& metric);

}  // namespace lumek
