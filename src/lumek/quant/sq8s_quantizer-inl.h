// Symmetric 8-bit scalar quantizer. Hot header: include it between isa_begin.h and isa_end.h,
// after lumek/quant/quant_deps.h.
//
// One scale, the largest absolute value over the base set, maps base values and query values
// alike to signed bytes in [-127, 127], so the walk compares two int8 codes with an exact
// integer distance (in code units: about (127 / abs_max)^2 times the float distance).
#pragma once
#include "lumek/simd/per_level_check.h"

#include "lumek/quant/sq_reduce-inl.h"  // also checks that quant_deps.h came first

namespace lumek {
inline namespace LUMEK_NS {

// Integer distances between an int8 query code a and N int8 codes of dim_align bytes (a multiple
// of 16): L2 the sum of squared differences, IP minus the sum of products. The sums are taken
// modulo 2^32 on every level, so every level and every N return the same values for any input.
template <Metric M, int N>
inline void sq8s_distances(const int8_t* a, const int8_t* const* bs, int dim_align, int* out) {
  uint32_t sum[N];
#if LUMEK_ISA == 2
  __m512i acc[N];
  for (int t = 0; t < N; ++t) acc[t] = _mm512_setzero_si512();
  int j = 0;
  for (; j + 32 <= dim_align; j += 32) {
    const __m512i va = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j)));
    for (int t = 0; t < N; ++t) {
      const __m512i vb = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(bs[t] + j)));
      if constexpr (M == L2) {
        const __m512i d = _mm512_sub_epi16(va, vb);
        acc[t] = _mm512_add_epi32(acc[t], _mm512_madd_epi16(d, d));
      } else {
        acc[t] = _mm512_add_epi32(acc[t], _mm512_madd_epi16(va, vb));
      }
    }
  }
  for (int t = 0; t < N; ++t) {
    __m256i s8 = _mm256_add_epi32(_mm512_extracti32x8_epi32(acc[t], 0), _mm512_extracti32x8_epi32(acc[t], 1));
    if (j < dim_align) {  // a last block of 16
      const __m256i va = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)));
      const __m256i vb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bs[t] + j)));
      if constexpr (M == L2) {
        const __m256i d = _mm256_sub_epi16(va, vb);
        s8 = _mm256_add_epi32(s8, _mm256_madd_epi16(d, d));
      } else {
        s8 = _mm256_add_epi32(s8, _mm256_madd_epi16(va, vb));
      }
    }
    sum[t] = hsum_epi32(s8);
  }
#elif LUMEK_ISA == 1
  __m256i acc[N];
  for (int t = 0; t < N; ++t) acc[t] = _mm256_setzero_si256();
  for (int j = 0; j < dim_align; j += 16) {
    const __m256i va = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + j)));
    for (int t = 0; t < N; ++t) {
      const __m256i vb = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bs[t] + j)));
      if constexpr (M == L2) {
        const __m256i d = _mm256_sub_epi16(va, vb);
        acc[t] = _mm256_add_epi32(acc[t], _mm256_madd_epi16(d, d));
      } else {
        acc[t] = _mm256_add_epi32(acc[t], _mm256_madd_epi16(va, vb));
      }
    }
  }
  for (int t = 0; t < N; ++t) sum[t] = hsum_epi32(acc[t]);
#else
  for (int t = 0; t < N; ++t) {
    const int8_t* b = bs[t];
    sum[t] = 0;
    for (int j = 0; j < dim_align; ++j) {
      if constexpr (M == L2) {
        const int d = a[j] - b[j];
        sum[t] += static_cast<uint32_t>(d * d);
      } else {
        sum[t] += static_cast<uint32_t>(a[j] * b[j]);
      }
    }
  }
#endif
  for (int t = 0; t < N; ++t) out[t] = static_cast<int>(M == L2 ? sum[t] : 0u - sum[t]);
}

template <Metric M>
inline int sq8s_distance(const int8_t* a, const int8_t* b, int dim_align) {
  int d;
  sq8s_distances<M, 1>(a, &b, dim_align, &d);
  return d;
}

// Encodes n values with the rule of sq8s_code: w = v / s for base vectors (Divide, s = abs_max)
// or w = v * s for a query (s = 1 / abs_max, computed once per query); then clamp to [-1, 1]
// (not-a-number to -1), times 127, round half away from zero.
template <bool Divide>
inline void sq8s_encode(const float* x, int n, float s, int8_t* out) {
  int j = 0;
#if LUMEK_ISA == 2
  const __m512 vs = _mm512_set1_ps(s), m1 = _mm512_set1_ps(-1.0f), p1 = _mm512_set1_ps(1.0f);
  const __m512 s127 = _mm512_set1_ps(127.0f), h = _mm512_set1_ps(0.5f), nh = _mm512_set1_ps(-0.5f);
  auto code16 = [&](const float* v) {
    __m512 w = Divide ? _mm512_div_ps(_mm512_loadu_ps(v), vs) : _mm512_mul_ps(_mm512_loadu_ps(v), vs);
    w = _mm512_max_ps(w, m1);  // the second operand is returned when w is not a number
    w = _mm512_min_ps(w, p1);
    w = _mm512_mul_ps(w, s127);
    __m512 t = _mm512_roundscale_ps(w, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m512 frac = _mm512_sub_ps(w, t);  // exact
    t = _mm512_mask_add_ps(t, _mm512_cmp_ps_mask(frac, h, _CMP_GE_OQ), t, p1);
    t = _mm512_mask_sub_ps(t, _mm512_cmp_ps_mask(frac, nh, _CMP_LE_OQ), t, p1);
    return _mm512_cvtepi32_epi8(_mm512_cvttps_epi32(t));
  };
  for (; j + 32 <= n; j += 32) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), code16(x + j));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 16), code16(x + j + 16));
  }
  for (; j + 16 <= n; j += 16) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), code16(x + j));
#elif LUMEK_ISA == 1
  const __m256 vs = _mm256_set1_ps(s), m1 = _mm256_set1_ps(-1.0f), p1 = _mm256_set1_ps(1.0f);
  const __m256 s127 = _mm256_set1_ps(127.0f), h = _mm256_set1_ps(0.5f), nh = _mm256_set1_ps(-0.5f);
  auto code8 = [&](const float* v) {
    __m256 w = Divide ? _mm256_div_ps(_mm256_loadu_ps(v), vs) : _mm256_mul_ps(_mm256_loadu_ps(v), vs);
    w = _mm256_max_ps(w, m1);  // the second operand is returned when w is not a number
    w = _mm256_min_ps(w, p1);
    w = _mm256_mul_ps(w, s127);
    __m256 t = _mm256_round_ps(w, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m256 frac = _mm256_sub_ps(w, t);  // exact
    t = _mm256_add_ps(t, _mm256_and_ps(_mm256_cmp_ps(frac, h, _CMP_GE_OQ), p1));
    t = _mm256_sub_ps(t, _mm256_and_ps(_mm256_cmp_ps(frac, nh, _CMP_LE_OQ), p1));
    return _mm256_cvttps_epi32(t);  // eight int32 in [-127, 127]
  };
  // Two registers of eight int32 pack to sixteen bytes: the 128-bit lanes interleave in the
  // packs, so a final dword permutation restores dimension order.
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  for (; j + 16 <= n; j += 16) {
    const __m256i w16 = _mm256_packs_epi32(code8(x + j), code8(x + j + 8));
    const __m256i b8 = _mm256_permutevar8x32_epi32(_mm256_packs_epi16(w16, w16), order);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), _mm256_castsi256_si128(b8));
  }
#endif
  for (; j < n; ++j) out[j] = sq8s_code(Divide ? x[j] / s : x[j] * s);
}

// Largest absolute value of n floats, 0 when n is 0; not-a-number values are skipped.
inline float sq8s_abs_max(const float* x, int64_t n) {
  int64_t i = 0;
  float m = 0.0f;
#if LUMEK_ISA == 2
  const __m512i abs_mask = _mm512_set1_epi32(0x7fffffff);
  __m512 m0 = _mm512_setzero_ps(), m1 = _mm512_setzero_ps();
  for (; i + 32 <= n; i += 32) {
    // max_ps returns its second operand when the first is not a number
    m0 = _mm512_max_ps(_mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(_mm512_loadu_ps(x + i)), abs_mask)), m0);
    m1 = _mm512_max_ps(_mm512_castsi512_ps(_mm512_and_si512(_mm512_castps_si512(_mm512_loadu_ps(x + i + 16)), abs_mask)), m1);
  }
  alignas(64) float lanes[32];
  _mm512_store_ps(lanes, m0);
  _mm512_store_ps(lanes + 16, m1);
  for (float v : lanes) m = m < v ? v : m;
#elif LUMEK_ISA == 1
  const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  __m256 m0 = _mm256_setzero_ps(), m1 = _mm256_setzero_ps();
  for (; i + 16 <= n; i += 16) {
    m0 = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i), abs_mask), m0);
    m1 = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(x + i + 8), abs_mask), m1);
  }
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, _mm256_max_ps(m0, m1));
  for (float v : lanes) m = m < v ? v : m;
#endif
  for (; i < n; ++i) {
    const float a = std::fabs(x[i]);
    m = m < a ? a : m;
  }
  return m;
}

// This level's kernels for the pooled base encoding.
inline const SQ8SKernels& sq8s_kernels() {
  static const SQ8SKernels table = {sq8s_abs_max, sq8s_encode<true>};
  return table;
}

template <Metric M>
class SQ8SymmetricQuantizer : public CopyPoolIds {
 public:
  using dist_type = int;
  // Search prints "k: <ef>" before writing its ids when asked to by its flag argument.
  static constexpr bool prints_k = true;

  int dim = 0;
  int dim_align = 0;
  int64_t code_size = 0;
  free_ptr<char> codes;  // signed bytes
  float abs_max = 0.0f;

  SQ8SymmetricQuantizer() = default;
  // The largest term of a distance: 254^2 for L2 (codes -127 and 127), 127^2 for IP.
  static constexpr int64_t kMaxTerm = M == L2 ? 254 * 254 : 127 * 127;

  // Refuses a dimension whose distances could overflow int32: above 33280 for L2, 133136 for IP.
  explicit SQ8SymmetricQuantizer(int d)
      : dim(checked_int_distance_dim(d, 16, kMaxTerm, M == L2 ? "level 3 (SQ8S) with L2" : "level 3 (SQ8S) with IP")),
        dim_align(align_dim(d, 16)),
        code_size(static_cast<int64_t>(dim_align)) {}

  // Finds abs_max and encodes the n vectors in blocks of 256 on a worker pool.
  void train(const float* data, int n) {
    SQ8SEncoded enc = sq8s_encode_base(data, n, dim, code_size, sq8s_kernels());
    codes = std::move(enc.codes);
    abs_max = enc.abs_max;
  }

  // Writes code u of a vector added after training with the trained scale; returns how many
  // values lay beyond it (clamped).
  int64_t encode_one(const float* x, int u) {
    int64_t clamped = 0;
    for (int j = 0; j < dim; ++j) clamped += std::fabs(x[j]) > abs_max;
    sq8s_kernels().encode(x, dim, abs_max, reinterpret_cast<int8_t*>(codes.get() + static_cast<int64_t>(u) * code_size));
    return clamped;
  }
  void regather(const int* from, int n, int capacity) { codes = regather_codes(codes.get(), code_size, from, n, capacity); }

  // The bytes its store of n codes takes.
  size_t memory_bytes(int n) const {
    return code_store_bytes(codes, n, code_size);
  }

  class PreparedQuery : public PreparedQueryBase<int8_t> {
   public:
    PreparedQuery(const SQ8SymmetricQuantizer& quant, const float* query)
        : PreparedQueryBase(quant.codes.get(), quant.code_size, quant.dim_align, static_cast<size_t>(quant.code_size)) {
      // The reciprocal makes a query value on a rounding boundary possibly encode differently
      // from the same value in the base set (which is divided).
      float scale = 1.0f / quant.abs_max;
      if constexpr (M == IP) {
        // A query beyond the base range would be clipped; the inner-product ranking does not
        // change with a positive scale of the query, so it is scaled into the range instead.
        const float query_max = sq8s_abs_max(query, quant.dim);
        if (quant.abs_max > 0.0f && query_max > quant.abs_max) scale = 1.0f / query_max;
      }
      sq8s_encode<false>(query, quant.dim, scale, buf());
    }

    dist_type distance(int u) const { return sq8s_distance<M>(buf(), code_at<int8_t>(u), dim_align_); }
    // Distances to the N codes ids[0 .. N), N up to kBatch, each equal to distance().
    static constexpr int kBatch = 4;
    template <int N>
    void distances(const int* ids, dist_type* out) const {
      const int8_t* bs[N];
      gather<int8_t, N>(ids, bs);
      sq8s_distances<M, N>(buf(), bs, dim_align_, out);
    }
    const int8_t* code() const { return buf(); }
  };

  PreparedQuery prepare_query(const float* query) const { return PreparedQuery(*this, query); }
};

}  // namespace LUMEK_NS
}  // namespace lumek
