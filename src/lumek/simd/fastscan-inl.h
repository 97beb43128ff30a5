// Fast-scan scoring of 4-bit codes: a byte table per query, looked up with in-register byte
// shuffles for 32 codes at once. Hot header: include it between isa_begin.h and isa_end.h, after
// <cstdint>.
//
// A group holds 32 codes laid out sub-space-major: for sub-space m, bytes [16 m, 16 m + 16) hold
// code j in the low nibble of byte j and code j + 16 in its high nibble. The table holds 16 bytes
// per sub-space (entry c of sub-space m at 16 m + c). The sum of a code is the sum over the
// sub-spaces of its table bytes: at most 256 * 255, exact in 16 bits. Every level adds the same
// integers, so all levels return identical sums.
#pragma once
#include "lumek/simd/per_level_check.h"

namespace lumek {
inline namespace LUMEK_NS {

// Sums of the 32 codes of one group over nsub sub-spaces (a multiple of 4, at most 256). The
// table is 64-byte aligned. Never inlined: inside the walk's loop the compiler would spill the
// table register on every step.
__attribute__((noinline)) inline void fastscan_group(const uint8_t* codes, const uint8_t* table, int nsub, uint16_t* out) {
#if LUMEK_ISA == 2
  // Four sub-spaces per step, one per 128-bit lane. Each 16-bit lane of `all` adds an even code's
  // byte plus 256 times the next odd one; `odd` adds the odd bytes alone, so the even sums are
  // all - 256 * odd (exact modulo 2^16, and the true sums are below 2^16).
  const __m512i low4 = _mm512_set1_epi8(0x0F);
  __m512i all_lo = _mm512_setzero_si512(), odd_lo = _mm512_setzero_si512();
  __m512i all_hi = _mm512_setzero_si512(), odd_hi = _mm512_setzero_si512();
  for (int m = 0; m < nsub; m += 4) {
    const __m512i c = _mm512_loadu_si512(codes + 16 * m);
    const __m512i t = _mm512_load_si512(table + 16 * m);
    const __m512i lo = _mm512_shuffle_epi8(t, _mm512_and_si512(c, low4));
    const __m512i hi = _mm512_shuffle_epi8(t, _mm512_and_si512(_mm512_srli_epi16(c, 4), low4));
    all_lo = _mm512_add_epi16(all_lo, lo);
    odd_lo = _mm512_add_epi16(odd_lo, _mm512_srli_epi16(lo, 8));
    all_hi = _mm512_add_epi16(all_hi, hi);
    odd_hi = _mm512_add_epi16(odd_hi, _mm512_srli_epi16(hi, 8));
  }
  // Fold the four lanes (four sub-space phases) into one.
  auto fold = [](__m512i v) {
    const __m256i h = _mm256_add_epi16(_mm512_castsi512_si256(v), _mm512_extracti64x4_epi64(v, 1));
    return _mm_add_epi16(_mm256_castsi256_si128(h), _mm256_extracti128_si256(h, 1));
  };
  const __m128i alo = fold(all_lo), olo = fold(odd_lo), ahi = fold(all_hi), ohi = fold(odd_hi);
#elif LUMEK_ISA == 1
  // Two sub-spaces per step, one per 128-bit lane; the same even/odd split as above.
  const __m256i low4 = _mm256_set1_epi8(0x0F);
  __m256i all_lo = _mm256_setzero_si256(), odd_lo = _mm256_setzero_si256();
  __m256i all_hi = _mm256_setzero_si256(), odd_hi = _mm256_setzero_si256();
  for (int m = 0; m < nsub; m += 2) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes + 16 * m));
    const __m256i t = _mm256_load_si256(reinterpret_cast<const __m256i*>(table + 16 * m));
    const __m256i lo = _mm256_shuffle_epi8(t, _mm256_and_si256(c, low4));
    const __m256i hi = _mm256_shuffle_epi8(t, _mm256_and_si256(_mm256_srli_epi16(c, 4), low4));
    all_lo = _mm256_add_epi16(all_lo, lo);
    odd_lo = _mm256_add_epi16(odd_lo, _mm256_srli_epi16(lo, 8));
    all_hi = _mm256_add_epi16(all_hi, hi);
    odd_hi = _mm256_add_epi16(odd_hi, _mm256_srli_epi16(hi, 8));
  }
  auto fold = [](__m256i v) { return _mm_add_epi16(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)); };
  const __m128i alo = fold(all_lo), olo = fold(odd_lo), ahi = fold(all_hi), ohi = fold(odd_hi);
#endif
#if LUMEK_ISA >= 1
  // Even codes, then interleave even and odd back into code order.
  const __m128i elo = _mm_sub_epi16(alo, _mm_slli_epi16(olo, 8));
  const __m128i ehi = _mm_sub_epi16(ahi, _mm_slli_epi16(ohi, 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi16(elo, olo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi16(elo, olo));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16), _mm_unpacklo_epi16(ehi, ohi));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 24), _mm_unpackhi_epi16(ehi, ohi));
#else
  uint32_t sum[32] = {};
  for (int m = 0; m < nsub; ++m) {
    const uint8_t* c = codes + 16 * m;
    const uint8_t* t = table + 16 * m;
    for (int j = 0; j < 16; ++j) {
      sum[j] += t[c[j] & 15];
      sum[j + 16] += t[c[j] >> 4];
    }
  }
  for (int j = 0; j < 32; ++j) out[j] = static_cast<uint16_t>(sum[j]);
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
