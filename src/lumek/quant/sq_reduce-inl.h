// Horizontal reductions shared by the quantizer distance loops. Hot header: included by the
// quantizer headers inside the instruction-set region, where it also checks for them that the
// plain headers they rely on came first.
#pragma once
#include "lumek/simd/per_level_check.h"

#ifndef LUMEK_QUANT_DEPS_INCLUDED
#error "include lumek/quant/quant_deps.h before lumek/simd/isa_begin.h"
#endif

#include "lumek/simd/lane_sum-inl.h"

namespace lumek {
inline namespace LUMEK_NS {

// Sum over 16 lanes, halving upper onto lower: 16 -> 8 -> 4 -> 2 -> 1.
#if LUMEK_ISA >= 1
inline float sum_halving(__m256 lo, __m256 hi) {
  const __m256 h8 = _mm256_add_ps(lo, hi);
  const __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(h8), _mm256_extractf128_ps(h8, 1));
  const __m128 h2 = _mm_add_ps(h4, _mm_movehl_ps(h4, h4));
  return _mm_cvtss_f32(_mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1)));
}
#endif
#if LUMEK_ISA == 2
inline float sum_halving(__m512 acc) { return sum_halving(_mm512_extractf32x8_ps(acc, 0), _mm512_extractf32x8_ps(acc, 1)); }
#endif
inline float sum_halving(float* acc16) {
  for (int width = 8; width >= 1; width >>= 1)
    for (int l = 0; l < width; ++l) acc16[l] = acc16[l + width] + acc16[l];
  return acc16[0];
}

}  // namespace LUMEK_NS
}  // namespace lumek
