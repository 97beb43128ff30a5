// Negated dot products of one float query with rows stored in half precision, 16 rows per block
// laid out dimension-major (block b holds rows 16b .. 16b + 15; value d of row 16b + l at
// blocks[(b * dim + d) * 16 + l]): a step reads 16 rows' values of one dimension at once, and the
// rows cost half the bytes of floats. Hot header: include it between isa_begin.h and isa_end.h,
// after <cstdint> and lumek/common/half.h.
//
// Each row's sum runs over the dimensions in order, one multiply then one add per dimension, and
// the halves widen exactly, so every level returns identical values. (Squared distances follow
// from the row norms: |q - x|^2 = |q|^2 + |x|^2 - 2 <q, x>.)
#pragma once
#include "lumek/simd/per_level_check.h"

namespace lumek {
inline namespace LUMEK_NS {

// out[16 b + l] = -(sum over d of query[d] * row 16 b + l's value d).
inline void inv_ip_half_blocks(const float* query, const uint16_t* rows, int nblocks, int dim, float* out) {
  const size_t block = static_cast<size_t>(dim) * 16;
  int b = 0;
#if LUMEK_ISA == 2
  auto step = [&](__m512 acc, __m512 q, const uint16_t* at) {
    const __m512 x = _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)));
    return _mm512_add_ps(acc, _mm512_mul_ps(q, x));
  };
  auto finish = [](__m512 acc) { return _mm512_sub_ps(_mm512_setzero_ps(), acc); };
  // Four blocks per pass: four independent sums hide the add's latency.
  for (; b + 4 <= nblocks; b += 4) {
    const uint16_t* r = rows + static_cast<size_t>(b) * block;
    __m512 a0 = _mm512_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int d = 0; d < dim; ++d) {
      const __m512 q = _mm512_set1_ps(query[d]);
      const uint16_t* at = r + 16 * static_cast<size_t>(d);
      a0 = step(a0, q, at), a1 = step(a1, q, at + block), a2 = step(a2, q, at + 2 * block), a3 = step(a3, q, at + 3 * block);
    }
    _mm512_storeu_ps(out + 16 * b, finish(a0)), _mm512_storeu_ps(out + 16 * b + 16, finish(a1));
    _mm512_storeu_ps(out + 16 * b + 32, finish(a2)), _mm512_storeu_ps(out + 16 * b + 48, finish(a3));
  }
  for (; b < nblocks; ++b) {
    const uint16_t* r = rows + static_cast<size_t>(b) * block;
    __m512 a = _mm512_setzero_ps();
    for (int d = 0; d < dim; ++d) a = step(a, _mm512_set1_ps(query[d]), r + 16 * static_cast<size_t>(d));
    _mm512_storeu_ps(out + 16 * b, finish(a));
  }
#elif LUMEK_ISA == 1
  auto step = [&](__m256 acc, __m256 q, const uint16_t* at) {
    const __m256 x = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)));
    return _mm256_add_ps(acc, _mm256_mul_ps(q, x));
  };
  auto finish = [](__m256 acc) { return _mm256_sub_ps(_mm256_setzero_ps(), acc); };
  // Two blocks (four 8-row halves) per pass.
  for (; b + 2 <= nblocks; b += 2) {
    const uint16_t* r = rows + static_cast<size_t>(b) * block;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
    for (int d = 0; d < dim; ++d) {
      const __m256 q = _mm256_set1_ps(query[d]);
      const uint16_t* at = r + 16 * static_cast<size_t>(d);
      a0 = step(a0, q, at), a1 = step(a1, q, at + 8), a2 = step(a2, q, at + block), a3 = step(a3, q, at + block + 8);
    }
    _mm256_storeu_ps(out + 16 * b, finish(a0)), _mm256_storeu_ps(out + 16 * b + 8, finish(a1));
    _mm256_storeu_ps(out + 16 * b + 16, finish(a2)), _mm256_storeu_ps(out + 16 * b + 24, finish(a3));
  }
  for (; b < nblocks; ++b) {
    const uint16_t* r = rows + static_cast<size_t>(b) * block;
    __m256 a0 = _mm256_setzero_ps(), a1 = a0;
    for (int d = 0; d < dim; ++d) {
      const __m256 q = _mm256_set1_ps(query[d]);
      a0 = step(a0, q, r + 16 * static_cast<size_t>(d)), a1 = step(a1, q, r + 16 * static_cast<size_t>(d) + 8);
    }
    _mm256_storeu_ps(out + 16 * b, finish(a0)), _mm256_storeu_ps(out + 16 * b + 8, finish(a1));
  }
#endif
  for (; b < nblocks; ++b) {
    const uint16_t* r = rows + static_cast<size_t>(b) * block;
    float acc[16] = {};
    for (int d = 0; d < dim; ++d) {
      const float q = query[d];
      for (int l = 0; l < 16; ++l) {
        acc[l] = acc[l] + q * half_to_float(r[16 * static_cast<size_t>(d) + static_cast<size_t>(l)]);
      }
    }
    for (int l = 0; l < 16; ++l) out[16 * b + l] = 0.0f - acc[l];
  }
}

}  // namespace LUMEK_NS
}  // namespace lumek
