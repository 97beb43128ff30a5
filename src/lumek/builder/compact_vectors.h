// A lossless one-byte copy of float vectors whose values are all small integers (pixels,
// byte-quantised features): each value is kept as a byte when it equals, bit for bit, the
// float of an unsigned or of a signed byte. The NN-descent joins gather the vectors of random
// points, so they are bound by memory traffic; the copy is a quarter of the bytes, and its
// distances are computed exactly in integer arithmetic, several times faster than in floats.
// An exact distance equals the float kernel's whenever that kernel's sums are exact (every
// partial sum below 2^24, as for all near neighbours of 8-bit images) and is otherwise the
// correctly rounded value.
#pragma once

#include <cstdint>
#include <vector>

#include "lumek/common/metric.h"
#include "lumek/simd/distance.h"
#include "lumek/common/memory.h"

namespace lumek {

class CompactVectors {
 public:
  // Inactive (and empty) unless every one of the n * dim values fits one byte form exactly and
  // dim is at most kByteTileMaxDim (byte products summed exactly in 32 bits).
  CompactVectors() = default;
  CompactVectors(const float* data, int64_t n, int64_t dim, Metric metric);

  bool active() const { return tile_ != nullptr; }
  // The metric's distance (L2: squared distance; IP: negated inner product) between rows
  // q_ids[i] and v_ids[j] into out[i * count + j]. Only while active.
  void tile(const int* q_ids, int nq, const int* v_ids, int count, float* out) const {
    tile_(codes_.data(), static_cast<size_t>(dim_), bias_.data(), scale_, q_ids, nq, v_ids, count,
          static_cast<int>(dim_), out);
  }

 private:
  // Unsigned bytes: the value itself, or the value + 128 for signed data.
  std::vector<uint8_t, align_alloc<uint8_t>> codes_;
  // Per row, the terms that turn the byte dot product into the distance.
  std::vector<int32_t> bias_;
  int scale_ = 0;
  int64_t dim_ = 0;
  ByteTileFn tile_ = nullptr;
};

}  // namespace lumek
