#include "lumek/builder/compact_vectors.h"

#include "lumek/common/byte_values.h"

namespace lumek {

CompactVectors::CompactVectors(const float* data, int64_t n, int64_t dim, Metric metric) : dim_(dim) {
  if (dim < 1 || dim > kByteTileMaxDim) return;
  const int64_t total = n * dim;
  const ByteForms forms = byte_forms(data, total);
  if (!forms.u8 && !forms.i8) return;
  // Values are codes - offset. Squared distances do not depend on the offset:
  //   sum (a - b)^2 = |a|^2 + |b|^2 - 2 a.b over the codes.
  // Negated inner products of the values, with o = offset:
  //   -(a - o).(b - o) = -a.b + (o sum(a) - o^2 dim / 2) + (o sum(b) - o^2 dim / 2).
  // Every term stays within 32 bits for dim up to kByteTileMaxDim.
  const int offset = forms.u8 ? 0 : 128;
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
