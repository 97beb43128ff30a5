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
// give bit-identical sums. q is 64-byte aligned and both operands hold dim_align floats (a
// multiple of 16, zero padded); L2 gives the sum, IP its negation.
template <Metric M, int N>
inline void fp32_distances(const float* q, const float* const* xs, int dim_align, float* out) {
  float s[N];
#if LUMEK_ISA == 2
  __m512 acc[N];
  for (int t = 0; t < N; ++t) acc[t] = _mm512_setzero_ps();
  for (int j = 0; j < dim_align; j += 16) {
    const __m512 vq = _mm512_load_ps(q + j);
    for (int t = 0; t < N; ++t) {
      const __m512 vx = _mm512_loadu_ps(xs[t] + j);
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
      const __m256 x0 = _mm256_loadu_ps(xs[t] + j), x1 = _mm256_loadu_ps(xs[t] + j + 8);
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
    const float* x = xs[t];
    for (int j = 0; j < dim_align; j += 16) {
      for (int l = 0; l < 16; ++l) {
        if constexpr (M == L2) {
          const float d = q[j + l] - x[j + l];
          acc[l] = std::fma(d, d, acc[l]);
        } else {
          acc[l] = std::fma(q[j + l], x[j + l], acc[l]);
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

template <Metric M>
inline float fp32_distance(const float* q, const float* x, int dim_align) {
  float d;
  fp32_distances<M, 1>(q, &x, dim_align, &d);
  return d;
}

template <Metric M>
class FP32Quantizer : public CopyPoolIds {
 public:
  using dist_type = float;
  static constexpr bool prints_k = false;

  int dim = 0;
  int dim_align = 0;
  int64_t code_size = 0;
  free_ptr<char> codes;

  FP32Quantizer() = default;
  explicit FP32Quantizer(int d) : dim(d), dim_align(align_dim(d, 16)), code_size(static_cast<int64_t>(dim_align * 4)) {}

  // Copies n vectors of dim floats into a zeroed 2 MiB-aligned store, one padded code each.
  void train(const float* data, int n) {
    free_ptr<char> store = alloc_code_store(n, code_size);
    for (int i = 0; i < n; ++i)
      std::memcpy(store.get() + static_cast<int64_t>(i) * code_size, data + static_cast<int64_t>(i) * dim,
                  static_cast<size_t>(dim) * sizeof(float));
    codes = std::move(store);
  }

  // Writes code u (the store holds slot u); nothing is ever clamped.
  int64_t encode_one(const float* x, int u) {
    std::memcpy(codes.get() + static_cast<int64_t>(u) * code_size, x, static_cast<size_t>(dim) * sizeof(float));
    return 0;
  }
  void regather(const int* from, int n, int capacity) { codes = regather_codes(codes.get(), code_size, from, n, capacity); }

  const float* vector(int u) const { return reinterpret_cast<const float*>(code_address(codes.get(), u, code_size)); }

  // The query of one search, zero-padded to dim_align floats in a 64-byte-aligned buffer.
  class PreparedQuery : public PreparedQueryBase<float> {
   public:
    PreparedQuery(const FP32Quantizer& quant, const float* query)
        : PreparedQueryBase(quant.codes.get(), quant.code_size, quant.dim_align, static_cast<size_t>(quant.dim_align)) {
      std::memcpy(buf(), query, static_cast<size_t>(quant.dim) * sizeof(float));
    }

    dist_type distance(int u) const { return fp32_distance<M>(buf(), code_at<float>(u), dim_align_); }
    // Distances to the N vectors ids[0 .. N), N up to kBatch, each exactly as distance() sums it.
    static constexpr int kBatch = 4;
    template <int N>
    void distances(const int* ids, dist_type* out) const {
      const float* xs[N];
      gather<float, N>(ids, xs);
      fp32_distances<M, N>(buf(), xs, dim_align_, out);
    }
    const float* data() const { return buf(); }
  };

  PreparedQuery prepare_query(const float* query) const { return PreparedQuery(*this, query); }
};

}  // namespace LUMEK_NS
}  // namespace lumek
