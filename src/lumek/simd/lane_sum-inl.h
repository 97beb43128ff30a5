// Horizontal integer sums shared by the hot integer loops (quantizer distances, byte tiles).
// Hot header: included inside the instruction-set region, after the plain headers.
#pragma once
#include "lumek/simd/per_level_check.h"

namespace lumek {
inline namespace LUMEK_NS {

#if LUMEK_ISA >= 1
// Sum of eight int32 lanes, modulo 2^32.
inline uint32_t hsum_epi32(__m256i v) {
  __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0x4E));
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, 0xB1));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(s4));
}
#endif

#if LUMEK_ISA == 2
// Sum of sixteen int32 lanes, modulo 2^32.
inline uint32_t hsum_epi32(__m512i v) {
  return hsum_epi32(_mm256_add_epi32(_mm512_extracti32x8_epi32(v, 0), _mm512_extracti32x8_epi32(v, 1)));
}
#endif

}  // namespace LUMEK_NS
}  // namespace lumek
