// Byte-to-float widening for one instruction-set level; included by distance_impl.h.
#pragma once

#include <cstdint>

namespace lumek {
inline namespace LUMEK_NS {

namespace kern {

// out[i] = float(in[i]) for bytes read as unsigned (Signed = false) or signed values. Every
// byte value is exact in float, so the result does not depend on the level.
template <bool Signed>
inline void widen(const uint8_t* in, float* out, int n) {
  int i = 0;
#if LUMEK_ISA == 2
  for (; i + 16 <= n; i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m512i ints = Signed ? _mm512_cvtepi8_epi32(bytes) : _mm512_cvtepu8_epi32(bytes);
    _mm512_storeu_ps(out + i, _mm512_cvtepi32_ps(ints));
  }
#elif LUMEK_ISA == 1
  for (; i + 8 <= n; i += 8) {
    const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + i));
    const __m256i ints = Signed ? _mm256_cvtepi8_epi32(bytes) : _mm256_cvtepu8_epi32(bytes);
    _mm256_storeu_ps(out + i, _mm256_cvtepi32_ps(ints));
  }
#endif
  for (; i < n; ++i) out[i] = Signed ? static_cast<float>(static_cast<int8_t>(in[i])) : static_cast<float>(in[i]);
}

}  // namespace kern

}  // namespace LUMEK_NS
}  // namespace lumek
