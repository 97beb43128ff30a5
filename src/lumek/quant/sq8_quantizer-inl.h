// Asymmetric 8-bit scalar quantizer. Hot header: include it between isa_begin.h and isa_end.h,
// after lumek/quant/quant_deps.h.
//
// Every dimension of every base vector becomes one unsigned byte scaled between that
// dimension's minimum and maximum over the base set; the query stays float and is compared
// with each code decoded at the centre of its bucket. Distances keep the code scale: L2 is 255^2
// times, IP 255 times the distance to the decoded vector.
#pragma once
#include "lumek/simd/per_level_check.h"

#include "lumek/quant/sq_reduce-inl.h"  // also checks that quant_deps.h came first

namespace lumek {
inline namespace LUMEK_NS {

// SQ8 distances between a prepared query and N codes of dim_align bytes (a multiple of 16),
// each with its own accumulators so that N dependency chains run side by side:
//   L2: qs[j] = (q[j] - lower[j]) * 255, prepared per query;
//       sum of (qs[j] - (c[j] + 0.5) * span[j])^2, the difference fused in one step.
//   IP: aux[j] = 255 * lower[j], prepared at training;
//       -sum of q[j] * ((c[j] + 0.5) * span[j] + aux[j]), the bracket fused in one step.
// Per code, sixteen lane accumulators, then the halving reduction; every level and every N give
// the same bits.
template <Metric M, int N>
inline void sq8_distances(const float* qv, const uint8_t* const* cs, const float* span, const float* aux, int dim_align,
                          float* out) {
  float s[N];
#if LUMEK_ISA == 2
  const __m512 half = _mm512_set1_ps(0.5f);
  __m512 acc[N];
  for (int t = 0; t < N; ++t) acc[t] = _mm512_setzero_ps();
  for (int j = 0; j < dim_align; j += 16) {
    const __m512 vq = _mm512_load_ps(qv + j);
    const __m512 vs = _mm512_loadu_ps(span + j);
    const __m512 va = M == L2 ? vq : _mm512_loadu_ps(aux + j);
    for (int t = 0; t < N; ++t) {
      __m512 cf = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cs[t] + j))));
      cf = _mm512_add_ps(cf, half);
      if constexpr (M == L2) {
        const __m512 d = _mm512_fnmadd_ps(cf, vs, vq);
        acc[t] = _mm512_fmadd_ps(d, d, acc[t]);
      } else {
        const __m512 e = _mm512_fmadd_ps(cf, vs, va);
        acc[t] = _mm512_fmadd_ps(e, vq, acc[t]);
      }
    }
  }
  for (int t = 0; t < N; ++t) s[t] = sum_halving(acc[t]);
#elif LUMEK_ISA == 1
  const __m256 half = _mm256_set1_ps(0.5f);
  __m256 lo[N], hi[N];  // lanes 0-7 and 8-15
  for (int t = 0; t < N; ++t) lo[t] = hi[t] = _mm256_setzero_ps();
  for (int j = 0; j < dim_align; j += 16) {
    const __m256 q0 = _mm256_load_ps(qv + j), q1 = _mm256_load_ps(qv + j + 8);
    const __m256 s0 = _mm256_loadu_ps(span + j), s1 = _mm256_loadu_ps(span + j + 8);
    const __m256 a0 = M == L2 ? q0 : _mm256_loadu_ps(aux + j), a1 = M == L2 ? q1 : _mm256_loadu_ps(aux + j + 8);
    for (int t = 0; t < N; ++t) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cs[t] + j));
      const __m256 c0 = _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)), half);
      const __m256 c1 = _mm256_add_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8))), half);
      if constexpr (M == L2) {
        const __m256 d0 = _mm256_fnmadd_ps(c0, s0, q0);
        const __m256 d1 = _mm256_fnmadd_ps(c1, s1, q1);
        lo[t] = _mm256_fmadd_ps(d0, d0, lo[t]);
        hi[t] = _mm256_fmadd_ps(d1, d1, hi[t]);
      } else {
        const __m256 e0 = _mm256_fmadd_ps(c0, s0, a0);
        const __m256 e1 = _mm256_fmadd_ps(c1, s1, a1);
        lo[t] = _mm256_fmadd_ps(e0, q0, lo[t]);
        hi[t] = _mm256_fmadd_ps(e1, q1, hi[t]);
      }
    }
  }
  for (int t = 0; t < N; ++t) s[t] = sum_halving(lo[t], hi[t]);
#else
  for (int t = 0; t < N; ++t) {
    const uint8_t* c = cs[t];
    float acc[16] = {};
    for (int j = 0; j < dim_align; j += 16) {
      for (int l = 0; l < 16; ++l) {
        const float cf = static_cast<float>(c[j + l]) + 0.5f;
        if constexpr (M == L2) {
          const float d = std::fma(-cf, span[j + l], qv[j + l]);
          acc[l] = std::fma(d, d, acc[l]);
        } else {
          const float e = std::fma(cf, span[j + l], aux[j + l]);
          acc[l] = std::fma(e, qv[j + l], acc[l]);
        }
      }
    }
    s[t] = sum_halving(acc);
  }
#endif
  for (int t = 0; t < N; ++t) out[t] = M == L2 ? s[t] : -s[t];
}

template <Metric M>
class SQ8Quantizer : public CopyPoolIds {
 public:
  using dist_type = float;
  using FloatVec = std::vector<float, align_alloc<float>>;
  static constexpr bool prints_k = false;

  int dim = 0;
  int dim_align = 0;
  int64_t code_size = 0;
  free_ptr<char> codes;
  FloatVec upper;  // per-dimension maximum over the base set (0 on padding)
  FloatVec lower;  // per-dimension minimum over the base set (0 on padding)
  FloatVec span;   // upper - lower
  FloatVec lower255;  // 255 * lower, the constant term of the IP distance

  SQ8Quantizer() = default;
  explicit SQ8Quantizer(int d)
      : dim(d),
        dim_align(align_dim(d, 16)),
        code_size(static_cast<int64_t>(dim_align)),
        upper(static_cast<size_t>(dim_align), -std::numeric_limits<float>::infinity()),
        lower(static_cast<size_t>(dim_align), std::numeric_limits<float>::infinity()),
        span(static_cast<size_t>(dim_align), 0.0f),
        lower255(static_cast<size_t>(dim_align), 0.0f) {}

  // Learns the per-dimension range of n vectors of dim floats, then encodes them: the code of
  // x is trunc(clamp((x - lower) / span, 0, 1) * 255), a constant dimension (0 / 0) giving 255.
  void train(const float* data, int n) {
    for (int i = 0; i < n; ++i) {
      const float* x = data + static_cast<int64_t>(i) * dim;
      for (int j = 0; j < dim; ++j) {
        upper[j] = upper[j] < x[j] ? x[j] : upper[j];
        lower[j] = x[j] < lower[j] ? x[j] : lower[j];
      }
    }
    for (int j = 0; j < dim; ++j) span[j] = upper[j] - lower[j];
    for (int j = dim; j < dim_align; ++j) upper[j] = lower[j] = span[j] = 0.0f;
    for (int j = 0; j < dim_align; ++j) lower255[j] = 255.0f * lower[j];

    free_ptr<char> store = alloc_code_store(n, code_size);
    for (int i = 0; i < n; ++i)
      encode(data + static_cast<int64_t>(i) * dim, reinterpret_cast<uint8_t*>(store.get() + static_cast<int64_t>(i) * code_size));
    codes = std::move(store);
  }

  // The code of x with the trained ranges; returns how many values lay outside them (clamped).
  int64_t encode(const float* x, uint8_t* code) const {
    int64_t clamped = 0;
    for (int j = 0; j < dim; ++j) {
      clamped += (x[j] < lower[j] || x[j] > upper[j]) ? 1 : 0;
      float t = (x[j] - lower[j]) / span[j];
      t = t < 1.0f ? t : 1.0f;  // also turns not-a-number into 1
      t = t > 0.0f ? t : 0.0f;
      code[j] = static_cast<uint8_t>(t * 255.0f);
    }
    return clamped;
  }
  // Writes code u of a vector added after training (the store holds slot u).
  int64_t encode_one(const float* x, int u) {
    return encode(x, reinterpret_cast<uint8_t*>(codes.get() + static_cast<int64_t>(u) * code_size));
  }
  void regather(const int* from, int n, int capacity) { codes = regather_codes(codes.get(), code_size, from, n, capacity); }

  // The bytes its store of n codes and its ranges take.
  size_t memory_bytes(int n) const {
    return code_store_bytes(codes, n, code_size) + capacity_bytes(upper) +
           capacity_bytes(lower) + capacity_bytes(span) + capacity_bytes(lower255);
  }

  // The query buffer holds (q - lower) * 255 for L2 and q for IP, zero on padding.
  class PreparedQuery : public PreparedQueryBase<float> {
   public:
    PreparedQuery(const SQ8Quantizer& quant, const float* query)
        : PreparedQueryBase(quant.codes.get(), quant.code_size, quant.dim_align, static_cast<size_t>(quant.dim_align)),
          span_(quant.span.data()),
          aux_(quant.lower255.data()) {
      float* q = buf();
      if constexpr (M == L2) {
        for (int j = 0; j < quant.dim; ++j) q[j] = (query[j] - quant.lower[j]) * 255.0f;
      } else {
        std::memcpy(q, query, static_cast<size_t>(quant.dim) * sizeof(float));
      }
    }

    dist_type distance(int u) const {
      dist_type d;
      distances<1>(&u, &d);
      return d;
    }
    // Distances to the N codes ids[0 .. N), N up to kBatch, each exactly as distance() sums it.
    static constexpr int kBatch = 4;
    template <int N>
    void distances(const int* ids, dist_type* out) const {
      const uint8_t* cs[N];
      gather<uint8_t, N>(ids, cs);
      sq8_distances<M, N>(buf(), cs, span_, aux_, dim_align_, out);
    }

   private:
    const float* span_;
    const float* aux_;
  };

  PreparedQuery prepare_query(const float* query) const { return PreparedQuery(*this, query); }
};

}  // namespace LUMEK_NS
}  // namespace lumek
