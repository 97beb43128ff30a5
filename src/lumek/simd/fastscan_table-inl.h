// The byte table of a fast-scan query. Hot header: include it between isa_begin.h and isa_end.h,
// after <cstdint>.
//
// Row m holds, for each of the 16 centroids c of sub-space m, factor * <q_m, c> (the query's
// sub-space, a run of consecutive dimensions of its own width, against the centroid; by_dim holds
// sub-space m's centroids dimension-major, 16 floats per dimension, dsub dimensions apart),
// shifted so the row's least entry is 0; every row is then scaled to bytes by one factor, so
// byte sums compare across rows. Each entry is built by the same float operations on
// every level (a multiply, then an add, dimension by dimension from the first), the shifts are
// exact and are summed in double in one fixed order (rows m = k mod 4 in row order for each k,
// then those four sums in pairs), and min and max are exact: all levels build
// identical tables.
#pragma once
#include "lumek/simd/per_level_check.h"

#include <algorithm>
#include <cmath>

namespace lumek {
inline namespace LUMEK_NS {

#if LUMEK_ISA == 1
// The largest of v's eight lanes.
inline float max_of_lanes(__m256 v) {
  __m128 m = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  m = _mm_max_ps(m, _mm_movehl_ps(m, m));
  return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, 1)));
}
#endif

// The table's bytes from its shifted rows raw (nsub rows of 16, 64-byte aligned) and their
// largest entry range, with its scale and its bias: the rows' shifts (lows) summed in double,
// rows m = k mod 4 in row order for each k, then those four sums in pairs.
inline void fastscan_bytes(const float* raw, const float* lows, int nsub, int nsub_pad, float range, uint8_t* bytes,
                           float* scale, float* bias) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  int m = 0;
  for (; m + 4 <= nsub; m += 4) s0 += lows[m], s1 += lows[m + 1], s2 += lows[m + 2], s3 += lows[m + 3];
  if (m < nsub) s0 += lows[m];
  if (m + 1 < nsub) s1 += lows[m + 1];
  if (m + 2 < nsub) s2 += lows[m + 2];
  const float step = range > 0.0f && std::isfinite(range) ? range / 255.0f : 1.0f;
  *scale = step;
  *bias = static_cast<float>((s0 + s1) + (s2 + s3));
  // Entries are at least 0 after the shift; rounded half up, and clamped to 0 .. 255.
  const int entries = nsub * 16;
#if LUMEK_ISA == 2
  const __m512 inv = _mm512_set1_ps(1.0f / step), half = _mm512_set1_ps(0.5f);
  for (int i = 0; i < entries; i += 16) {
    const __m512i v = _mm512_cvttps_epi32(_mm512_add_ps(_mm512_mul_ps(_mm512_load_ps(raw + i), inv), half));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm512_cvtusepi32_epi8(_mm512_max_epi32(v, _mm512_setzero_si512())));
  }
#elif LUMEK_ISA == 1
  const __m256 inv = _mm256_set1_ps(1.0f / step), half = _mm256_set1_ps(0.5f);
  for (int i = 0; i < entries; i += 16) {
    const __m256i a = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(raw + i), inv), half));
    const __m256i b = _mm256_cvttps_epi32(_mm256_add_ps(_mm256_mul_ps(_mm256_load_ps(raw + i + 8), inv), half));
    const __m128i w0 = _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
    const __m128i w1 = _mm_packs_epi32(_mm256_castsi256_si128(b), _mm256_extracti128_si256(b, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + i), _mm_packus_epi16(w0, w1));
  }
#else
  const float inv = 1.0f / step;
  for (int i = 0; i < entries; ++i) {
    const float x = raw[i] * inv + 0.5f;
    // The conversion the vector levels make: truncation, and the out-of-range value for NaN or
    // anything beyond int32, which clamps to 0.
    const int v = x >= -2147483648.0f && x < 2147483648.0f ? static_cast<int>(x) : INT32_MIN;
    bytes[i] = static_cast<uint8_t>(std::clamp(v, 0, 255));
  }
#endif
  std::fill(bytes + entries, bytes + static_cast<size_t>(nsub_pad) * 16, uint8_t{0});
}

// Writes rows 0 .. nsub_pad - 1 of 16 bytes each to bytes (rows from nsub on are zeros) and returns
// the estimate's scale (the float step of one byte) and its bias (the summed shifts) through
// scale and bias. Sub-space m is query[starts[m]] .. query[starts[m + 1] - 1], at most dsub
// dimensions, its centroids at by_dim + 16 * dsub * m (16 floats per dimension). With dsub 1
// (sub-space m is dimension m), lows and highs (when not null) hold each row's least and largest
// centroid: a row is then one product per entry, rounding keeps the products in the centroids'
// order, so its least entry is the product with one of the two, and rows need no reduction.
inline void fastscan_table(const float* query, const float* by_dim, int dsub, int nsub, int nsub_pad, const int* starts,
                           float factor, const float* lows, const float* highs, uint8_t* bytes, float* scale,
                           float* bias) {
  alignas(64) float raw[256 * 16];  // nsub is at most 256
  alignas(64) float lows_of[256];  // each row's shift
  float range = 0.0f;
  if (dsub == 1 && lows != nullptr) {
    // Entry c of row m: 0 + (factor * q_m) * centroid c, as below; its least: the same with the
    // least centroid when factor * q_m >= 0, else with the largest.
    alignas(64) float fq[256];
    float* low = lows_of;
    for (int m = 0; m < nsub; ++m) fq[m] = factor * query[m];
    for (int m = 0; m < nsub; ++m) low[m] = 0.0f + fq[m] * (fq[m] >= 0.0f ? lows[m] : highs[m]);
#if LUMEK_ISA == 2
    __m512 top = _mm512_setzero_ps();
    for (int m = 0; m < nsub; ++m) {
      const __m512 r = _mm512_add_ps(_mm512_setzero_ps(), _mm512_mul_ps(_mm512_set1_ps(fq[m]), _mm512_loadu_ps(by_dim + 16 * m)));
      const __m512 v = _mm512_sub_ps(r, _mm512_set1_ps(low[m]));
      top = _mm512_max_ps(top, v);
      _mm512_store_ps(raw + 16 * m, v);
    }
    range = _mm512_reduce_max_ps(top);
#elif LUMEK_ISA == 1
    __m256 top = _mm256_setzero_ps();
    for (int m = 0; m < nsub; ++m) {
      const __m256 q = _mm256_set1_ps(fq[m]), l = _mm256_set1_ps(low[m]), zero = _mm256_setzero_ps();
      const __m256 v0 = _mm256_sub_ps(_mm256_add_ps(zero, _mm256_mul_ps(q, _mm256_loadu_ps(by_dim + 16 * m))), l);
      const __m256 v1 = _mm256_sub_ps(_mm256_add_ps(zero, _mm256_mul_ps(q, _mm256_loadu_ps(by_dim + 16 * m + 8))), l);
      top = _mm256_max_ps(top, _mm256_max_ps(v0, v1));
      _mm256_store_ps(raw + 16 * m, v0), _mm256_store_ps(raw + 16 * m + 8, v1);
    }
    range = max_of_lanes(top);
#else
    for (int m = 0; m < nsub; ++m)
      for (int c = 0; c < 16; ++c) {
        const float v = (0.0f + fq[m] * by_dim[16 * m + c]) - low[m];
        raw[16 * m + c] = v;
        range = std::max(range, v);
      }
#endif
    fastscan_bytes(raw, lows_of, nsub, nsub_pad, range, bytes, scale, bias);
    return;
  }
#if LUMEK_ISA == 2
  __m512 top = _mm512_setzero_ps();
  for (int m = 0; m < nsub; ++m) {
    const int first = starts[m], width = starts[m + 1] - first;
    const float* cent = by_dim + static_cast<size_t>(m) * 16 * static_cast<size_t>(dsub);
    __m512 r = _mm512_setzero_ps();
    for (int t = 0; t < width; ++t)
      r = _mm512_add_ps(r, _mm512_mul_ps(_mm512_set1_ps(factor * query[first + t]), _mm512_loadu_ps(cent + 16 * t)));
    const float low = _mm512_reduce_min_ps(r);
    r = _mm512_sub_ps(r, _mm512_set1_ps(low));
    top = _mm512_max_ps(top, r);
    lows_of[m] = low;
    _mm512_store_ps(raw + 16 * m, r);
  }
  range = _mm512_reduce_max_ps(top);
#elif LUMEK_ISA == 1
  __m256 top = _mm256_setzero_ps();
  for (int m = 0; m < nsub; ++m) {
    const int first = starts[m], width = starts[m + 1] - first;
    const float* cent = by_dim + static_cast<size_t>(m) * 16 * static_cast<size_t>(dsub);
    __m256 r0 = _mm256_setzero_ps(), r1 = r0;
    for (int t = 0; t < width; ++t) {
      const __m256 q = _mm256_set1_ps(factor * query[first + t]);
      r0 = _mm256_add_ps(r0, _mm256_mul_ps(q, _mm256_loadu_ps(cent + 16 * t)));
      r1 = _mm256_add_ps(r1, _mm256_mul_ps(q, _mm256_loadu_ps(cent + 16 * t + 8)));
    }
    __m128 low4 = _mm_min_ps(_mm256_castps256_ps128(_mm256_min_ps(r0, r1)), _mm256_extractf128_ps(_mm256_min_ps(r0, r1), 1));
    low4 = _mm_min_ps(low4, _mm_movehl_ps(low4, low4));
    low4 = _mm_min_ss(low4, _mm_shuffle_ps(low4, low4, 1));
    const float low = _mm_cvtss_f32(low4);
    const __m256 l = _mm256_set1_ps(low);
    r0 = _mm256_sub_ps(r0, l), r1 = _mm256_sub_ps(r1, l);
    top = _mm256_max_ps(top, _mm256_max_ps(r0, r1));
    lows_of[m] = low;
    _mm256_store_ps(raw + 16 * m, r0), _mm256_store_ps(raw + 16 * m + 8, r1);
  }
  range = max_of_lanes(top);
#else
  for (int m = 0; m < nsub; ++m) {
    const int first = starts[m], width = starts[m + 1] - first;
    const float* cent = by_dim + static_cast<size_t>(m) * 16 * static_cast<size_t>(dsub);
    float* row = raw + 16 * m;
    std::fill(row, row + 16, 0.0f);
    for (int t = 0; t < width; ++t) {
      const float q = factor * query[first + t];
      for (int c = 0; c < 16; ++c) row[c] = row[c] + q * cent[16 * t + c];
    }
    const float low = *std::min_element(row, row + 16);
    for (int c = 0; c < 16; ++c) {
      row[c] -= low;
      range = std::max(range, row[c]);
    }
    lows_of[m] = low;
  }
#endif
  fastscan_bytes(raw, lows_of, nsub, nsub_pad, range, bytes, scale, bias);
}

}  // namespace LUMEK_NS
}  // namespace lumek
