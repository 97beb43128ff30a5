// Base-set encoding of the symmetric 8-bit quantizer: one scale (the largest absolute value of
// the base set) maps every value to a signed byte in [-127, 127]. Encoding runs once per
// searcher on a worker pool, in blocks of 256 vectors; it is plain code, not a hot path.
#pragma once

#include <cstdint>
#include <vector>

#include "lumek/common/memory.h"

namespace lumek {

// Code of a value already scaled into [-1, 1] (v / abs_max for the base set, v * (1 / abs_max)
// for a query): clamped to [-1, 1] (not-a-number becomes -1), times 127, rounded to nearest
// with halves away from zero.
inline int8_t sq8s_code(float w) {
  w = w > -1.0f ? w : -1.0f;
  w = w < 1.0f ? w : 1.0f;
  w = w * 127.0f;
  // Round half away from zero (what std::round does) without a library call: w - trunc(w) is
  // exact for |w| <= 127, so the half-way test is exact too.
  const int t = static_cast<int>(w);
  const float frac = w - static_cast<float>(t);
  return static_cast<int8_t>(t + (frac >= 0.5f) - (frac <= -0.5f));
}

// Vectors per encoding task.
constexpr int kSQ8SBlock = 256;

struct VectorRange {
  int begin;
  int end;  // exclusive
};

// The encoding blocks of n vectors: [256 b, min(256 b + 256, n)) for b < ceil(n / 256).
std::vector<VectorRange> sq8s_blocks(int n);

struct SQ8SEncoded {
  float abs_max;  // largest |value| over the base set, 0 for an empty or all-zero set
  free_ptr<char> codes;  // 2 MiB-aligned zeroed store of n codes of code_size bytes
};

// The loops of one instruction-set level that the pooled encoding runs.
struct SQ8SKernels {
  float (*abs_max)(const float* x, int64_t count);              // largest |x[i]|, 0 for none
  void (*encode)(const float* x, int n, float abs_max, int8_t* out);  // sq8s_code(x[j] / abs_max)
};

// Finds the scale and encodes n vectors of dim floats (row-major) into a new code store, one
// task per block on a 32-worker pool; returns once every task has finished.
SQ8SEncoded sq8s_encode_base(const float* data, int n, int dim, int64_t code_size, const SQ8SKernels& kernels);

}  // namespace lumek
