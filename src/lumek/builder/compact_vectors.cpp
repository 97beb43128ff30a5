#include "lumek/builder/compact_vectors.h"

#include <cstring>

namespace lumek {

namespace {

uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Whether v is exactly (sign of zero included) the float of an unsigned / a signed byte.
bool is_u8(float v) { return v >= 0.0f && v <= 255.0f && bits(static_cast<float>(static_cast<uint8_t>(v))) == bits(v); }
bool is_i8(float v) {
  return v >= -128.0f && v <= 127.0f && bits(static_cast<float>(static_cast<int8_t>(v))) == bits(v);
}

}  // namespace

CompactVectors::CompactVectors(const float* data, int64_t n, int64_t dim, Metric metric) : dim_(dim) {
  if (dim < 1 || dim > kByteTileMaxDim) return;
  const int64_t total = n * dim;
  bool u8 = true, i8 = true;
#pragma omp parallel for schedule(static) reduction(&& : u8, i8)
  for (int64_t i = 0; i < total; ++i) {
    u8 = u8 && is_u8(data[i]);
    i8 = i8 && is_i8(data[i]);
  }
  if (!u8 && !i8) return;
  // Values are codes - offset. Squared distances do not depend on the offset:
  //   sum (a - b)^2 = |a|^2 + |b|^2 - 2 a.b over the codes.
  // Negated inner products of the values, with o = offset:
  //   -(a - o).(b - o) = -a.b + (o sum(a) - o^2 dim / 2) + (o sum(b) - o^2 dim / 2).
  // Every term stays within 32 bits for dim up to kByteTileMaxDim.
  const int offset = u8 ? 0 : 128;
  codes_.resize(static_cast<size_t>(total));
  bias_.resize(static_cast<size_t>(n));
  uint8_t* out = codes_.data();
#pragma omp parallel for schedule(static)
  for (int64_t r = 0; r < n; ++r) {
    int32_t sum = 0, squares = 0;
    for (int64_t k = r * dim; k < (r + 1) * dim; ++k) {
      const int32_t code = static_cast<int32_t>(data[k]) + offset;
      out[k] = static_cast<uint8_t>(code);
      sum += code;
      squares += code * code;
    }
    bias_[static_cast<size_t>(r)] =
        metric == Metric::L2 ? squares : offset * sum - static_cast<int32_t>(offset * offset / 2 * dim);
  }
  scale_ = metric == Metric::L2 ? -2 : -1;
  tile_ = kernels().byte_tile;
}

}  // namespace lumek
