// Lossless float32 code store for the graph walk. Hot header: include it between
// isa_begin.h and isa_end.h, after lumek/quant/quant_deps.h.
#pragma once
#include "lumek/simd/per_level_check.h"

#include "lumek/quant/sq_reduce-inl.h"  // also checks that quant_deps.h came first

namespace lumek {
inline namespace LUMEK_NS {

// Distances from one query to N stored vectors at once (N independent accumulator sets, so
// N dependency chains run side by side). For each vector, lane l of sixteen accumulates
// elements l, l + 16, ... with fused multiply-adds, and the lanes are then halved
// upper-onto-lower (16 -> 8 -> 4 -> 2 -> 1). Every level and every N keep that order, so all
// give bit-identical sums. q is 64-byte aligned and both operands hold dim_align values (a
// multiple of 16, zero padded); L2 gives the sum, IP its negation. The stored vectors are floats
// or unsigned bytes (X); a byte converts to its float exactly, so byte-valued data sums exactly
// as its float copy would.
#if LUMEK_ISA == 2
template <class X>
inline __m512 load16_ps(const X* x) {
  if constexpr (std::is_same_v<X, uint8_t>) {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x))));
  } else {
    return _mm512_loadu_ps(x);
  }
}
#elif LUMEK_ISA == 1
template <class X>
inline __m256 load8_ps(const X* x) {
  if constexpr (std::is_same_v<X, uint8_t>) {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x))));
  } else {
    return _mm256_loadu_ps(x);
  }
}
#endif

template <Metric M, int N, class X = float>
inline void fp32_distances(const float* q, const X* const* xs, int dim_align, float* out) {
  static_assert(std::is_same_v<X, float> || std::is_same_v<X, uint8_t>, "stored values are floats or bytes");
  float s[N];
#if LUMEK_ISA == 2
  __m512 acc[N];
  for (int t = 0; t < N; ++t) acc[t] = _mm512_setzero_ps();
  for (int j = 0; j < dim_align; j += 16) {
    const __m512 vq = _mm512_load_ps(q + j);
    for (int t = 0; t < N; ++t) {
      const __m512 vx = load16_ps(xs[t] + j);
      if constexpr (M == L2) {
        const __m512 d = _mm512_sub_ps(vq, vx);
        acc[t] = _mm512_fmadd_ps(d, d, acc[t]);
      } else {
        acc[t] = _mm512_fmadd_ps(vq, vx, acc[t]);
      }
    }
  }
  for (int t = 0; t < N; ++t) s[t] = sum_halving(acc[t]);
#elif LUMEK_ISA == 1
  __m256 lo[N], hi[N];  // lanes 0-7 and 8-15
  for (int t = 0; t < N; ++t) lo[t] = hi[t] = _mm256_setzero_ps();
  for (int j = 0; j < dim_align; j += 16) {
    const __m256 q0 = _mm256_load_ps(q + j), q1 = _mm256_load_ps(q + j + 8);
    for (int t = 0; t < N; ++t) {
      const __m256 x0 = load8_ps(xs[t] + j), x1 = load8_ps(xs[t] + j + 8);
      if constexpr (M == L2) {
        const __m256 d0 = _mm256_sub_ps(q0, x0), d1 = _mm256_sub_ps(q1, x1);
        lo[t] = _mm256_fmadd_ps(d0, d0, lo[t]);
        hi[t] = _mm256_fmadd_ps(d1, d1, hi[t]);
      } else {
        lo[t] = _mm256_fmadd_ps(q0, x0, lo[t]);
        hi[t] = _mm256_fmadd_ps(q1, x1, hi[t]);
      }
    }
  }
  for (int t = 0; t < N; ++t) s[t] = sum_halving(lo[t], hi[t]);
#else
  for (int t = 0; t < N; ++t) {
    float acc[16] = {};
    const X* x = xs[t];
    for (int j = 0; j < dim_align; j += 16) {
      for (int l = 0; l < 16; ++l) {
        const float v = static_cast<float>(x[j + l]);
        if constexpr (M == L2) {
          const float d = q[j + l] - v;
          acc[l] = std::fma(d, d, acc[l]);
        } else {
          acc[l] = std::fma(q[j + l], v, acc[l]);
        }
      }
    }
    s[t] = sum_halving(acc);
  }
#endif
  for (int t = 0; t < N; ++t) {
    if constexpr (M == L2) {
      out[t] = s[t];
    } else {
      out[t] = -s[t];
    }
  }
}

template <Metric M, class X = float>
inline float fp32_distance(const float* q, const X* x, int dim_align) {
  float d;
  fp32_distances<M, 1, X>(q, &x, dim_align, &d);
  return d;
}

// X = uint8_t keeps one byte per value: only for data whose values are all exact unsigned
// bytes (see byte_forms), with the same distances at a quarter of the memory.
template <Metric M, class X = float>
class FP32Quantizer : public CopyPoolIds {
 public:
  using dist_type = float;
  static constexpr bool prints_k = false;

  int dim = 0;
  int dim_align = 0;
  int64_t code_size = 0;
  free_ptr<char> codes;

  FP32Quantizer() = default;
  explicit FP32Quantizer(int d)
      : dim(d), dim_align(align_dim(d, 16)), code_size(static_cast<int64_t>(dim_align) * static_cast<int64_t>(sizeof(X))) {}

  // Copies n vectors of dim floats into a zeroed 2 MiB-aligned store, one padded code each.
  void train(const float* data, int n) {
    codes = alloc_code_store(n, code_size);
    for (int i = 0; i < n; ++i) encode_one(data + static_cast<int64_t>(i) * dim, i);
  }

  // Writes code u (the store holds slot u); nothing is ever clamped.
  int64_t encode_one(const float* x, int u) {
    char* code = codes.get() + static_cast<int64_t>(u) * code_size;
    if constexpr (std::is_same_v<X, float>) {
      std::memcpy(code, x, static_cast<size_t>(dim) * sizeof(float));
    } else {
      for (int i = 0; i < dim; ++i) code[i] = static_cast<char>(static_cast<X>(x[i]));
    }
    return 0;
  }
  void regather(const int* from, int n, int capacity) { codes = regather_codes(codes.get(), code_size, from, n, capacity); }

  const X* vector(int u) const { return reinterpret_cast<const X*>(code_address(codes.get(), u, code_size)); }

  // The query of one search, zero-padded to dim_align floats in a 64-byte-aligned buffer.
  class PreparedQuery : public PreparedQueryBase<float> {
   public:
    PreparedQuery(const FP32Quantizer& quant, const float* query)
        : PreparedQueryBase(quant.codes.get(), quant.code_size, quant.dim_align, static_cast<size_t>(quant.dim_align)) {
      std::memcpy(buf(), query, static_cast<size_t>(quant.dim) * sizeof(float));
    }

    dist_type distance(int u) const { return fp32_distance<M, X>(buf(), code_at<X>(u), dim_align_); }
    // Distances to the N vectors ids[0 .. N), N up to kBatch, each exactly as distance() sums it.
    static constexpr int kBatch = 4;
    template <int N>
    void distances(const int* ids, dist_type* out) const {
      const X* xs[N];
      gather<X, N>(ids, xs);
      fp32_distances<M, N, X>(buf(), xs, dim_align_, out);
    }
    const float* data() const { return buf(); }
  };

  PreparedQuery prepare_query(const float* query) const { return PreparedQuery(*this, query); }
};

}  // namespace LUMEK_NS
}  // namespace lumek
