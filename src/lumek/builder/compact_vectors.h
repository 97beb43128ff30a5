// A lossless one-byte copy of float vectors whose values are all small integers (pixels,
// byte-quantised features): each value is kept as a byte when it equals, bit for bit, the
// float of an unsigned or of a signed byte. The NN-descent joins gather the vectors of
// random points, so they are bound by memory traffic; reading a quarter of the bytes and
// widening them back gives the very same floats, hence the very same distances.
#pragma once

#include <cstdint>
#include <vector>

#include "lumek/quant/distance.h"
#include "lumek/quant/memory.h"

namespace lumek {

class CompactVectors {
 public:
  // Inactive (and empty) unless every one of the n * dim values fits one byte form exactly.
  CompactVectors() = default;
  CompactVectors(const float* data, int64_t n, int64_t dim);

  bool active() const { return widen_ != nullptr; }
  const uint8_t* row(int64_t id) const { return codes_.data() + id * dim_; }
  // Writes vector id, as the original floats, to out[0..dim). Only while active.
  void widen(int64_t id, float* out) const { widen_(row(id), out, static_cast<int>(dim_)); }

 private:
  std::vector<uint8_t, align_alloc<uint8_t>> codes_;
  int64_t dim_ = 0;
  WidenFn widen_ = nullptr;
};

}  // namespace lumek
