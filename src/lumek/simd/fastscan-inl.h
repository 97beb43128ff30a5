// Fast-scan scoring of 4-bit codes: a byte table per query, looked up with in-register byte
// shuffles for 16 codes at once. Hot header: include it between isa_begin.h and isa_end.h, after
// <cstdint>.
//
// A group holds 16 codes laid out by octets of sub-spaces: for octet o (sub-spaces 8o .. 8o + 7),
// byte 16 L + j of the octet's 64 bytes (lane L = 0..3, code j = 0..15) holds code j's nibble of
// sub-space 8o + L in its low half and of sub-space 8o + 4 + L in its high half. So one 64-byte
// load, split into low and high nibbles, indexes the four table rows 8o .. 8o + 3 and the four
// rows 8o + 4 .. 8o + 7, each contiguous. The table holds 16 bytes per sub-space (entry c of
// sub-space m at 16 m + c). The sum of a code is the sum over the sub-spaces of its table bytes:
// at most 256 * 255, exact in 16 bits. Every level adds the same integers, so all levels return
// identical sums.
#pragma once
#include "lumek/simd/per_level_check.h"

namespace lumek {
inline namespace LUMEK_NS {

// Sums of the 16 codes of one group over nsub sub-spaces (a multiple of 8, at most 256). The
// codes and the table are 64-byte aligned. Never inlined: inside the walk's loop the compiler
// would spill the table registers on every step.
//
// The vector forms add 16-bit lanes, each holding an even code's byte plus 256 times the next
// odd one: `all` accumulates those (modulo 2^16), `odd` the odd bytes alone, so the even sums are
// all - 256 * odd (exact modulo 2^16, and the true sums are below 2^16).
__attribute__((noinline)) inline void fastscan_group(const uint8_t* codes, const uint8_t* table, int nsub, uint16_t* out) {
#if LUMEK_ISA == 2
  // One octet per step: four sub-spaces per register, one per 128-bit lane.
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  __m512i all = _mm512_setzero_si512(), odd = _mm512_setzero_si512();
  for (int m = 0; m < nsub; m += 8) {
    const __m512i c = _mm512_load_si512(codes + 8 * m);
    const __m512i lo = _mm512_shuffle_epi8(_mm512_load_si512(table + 16 * m), _mm512_and_si512(c, low4));
    const __m512i hi = _mm512_shuffle_epi8(_mm512_load_si512(table + 16 * m + 64), _mm512_and_si512(_mm512_srli_epi16(c, 4), low4));
    all = _mm512_add_epi16(all, _mm512_add_epi16(lo, hi));
    odd = _mm512_add_epi16(odd, _mm512_add_epi16(_mm512_srli_epi16(lo, 8), _mm512_srli_epi16(hi, 8)));
  }
  // Fold the four lanes (four sub-space phases) into one.
  auto fold = [](__m512i v) {
    const __m256i h = _mm256_add_epi16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    return _mm_add_epi16(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  };
  const __m128i a = fold(all), o = fold(odd);
#elif LUMEK_ISA == 1
  // Half an octet per step: two sub-spaces per register, one per 128-bit lane.
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256i all = _mm256_setzero_si256(), odd = _mm256_setzero_si256();
  for (int m = 0; m < nsub; m += 8) {
    for (int h = 0; h < 2; ++h) {
      const __m256i c = _mm256_load_si256(reinterpret_cast<const __m256i*>(codes + 8 * m + 32 * h));
      const __m256i tlo = _mm256_load_si256(reinterpret_cast<const __m256i*>(table + 16 * m + 32 * h));
      const __m256i thi = _mm256_load_si256(reinterpret_cast<const __m256i*>(table + 16 * m + 64 + 32 * h));
      const __m256i lo = _mm256_shuffle_epi8(tlo, _mm256_and_si256(c, low4));
      const __m256i hi = _mm256_shuffle_epi8(thi, _mm256_and_si256(_mm256_srli_epi16(c, 4), low4));
      all = _mm256_add_epi16(all, _mm256_add_epi16(lo, hi));
      odd = _mm256_add_epi16(odd, _mm256_add_epi16(_mm256_srli_epi16(lo, 8), _mm256_srli_epi16(hi, 8)));
    }
  }
  const __m128i a = _mm_add_epi16(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
  const __m128i o = _mm_add_epi16(_mm256_castsi256_si128(odd), _mm256_extracti128_si256(odd, 1));
#endif
#if LUMEK_ISA >= 1
  // Even codes, then interleave even and odd back into code order.
  const __m128i e = _mm_sub_epi16(a, _mm_slli_epi16(o, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(e, o));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi16(e, o));
#else
  uint32_t sum[16] = {};
  for (int m = 0; m < nsub; m += 8) {
    const uint8_t* c = codes + 8 * m;
    for (int lane = 0; lane < 4; ++lane) {
      const uint8_t* tlo = table + 16 * (m + lane);
      const uint8_t* thi = table + 16 * (m + 4 + lane);
      for (int j = 0; j < 16; ++j) {
        const uint8_t b = c[16 * lane + j];
        sum[j] += tlo[b & 15] + thi[b >> 4];
      }
    }
  }
  for (int j = 0; j < 16; ++j) out[j] = static_cast<uint16_t>(sum[j]);
#endif
}

// The sum of one code stored plainly (one byte per sub-space, nsub of them).
inline int fastscan_one(const uint8_t* code, const uint8_t* table, int nsub) {
  int sum = 0;
  for (int m = 0; m < nsub; ++m) sum += table[16 * m + code[m]];
  return sum;
}

}  // namespace LUMEK_NS
}  // namespace lumek
