// Lossless float32 code store for the graph walk. Hot header: include it between
// isa_begin.h and isa_end.h, after lumek/search/search_deps.h (the plain headers it needs).
#pragma once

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
  for (int t = 0; t < N; ++t) {
    const __m256 h8 = _mm256_add_ps(_mm512_castps512_ps256(acc[t]), _mm512_extractf32x8_ps(acc[t], 1));
    const __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(h8), _mm256_extractf128_ps(h8, 1));
    const __m128 h2 = _mm_add_ps(h4, _mm_movehl_ps(h4, h4));
    s[t] = _mm_cvtss_f32(_mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1)));
  }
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
  for (int t = 0; t < N; ++t) {
    const __m256 h8 = _mm256_add_ps(lo[t], hi[t]);
    const __m128 h4 = _mm_add_ps(_mm256_castps256_ps128(h8), _mm256_extractf128_ps(h8, 1));
    const __m128 h2 = _mm_add_ps(h4, _mm_movehl_ps(h4, h4));
    s[t] = _mm_cvtss_f32(_mm_add_ss(h2, _mm_shuffle_ps(h2, h2, 1)));
  }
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
    for (int width = 8; width >= 1; width >>= 1)
      for (int l = 0; l < width; ++l) acc[l] = acc[l + width] + acc[l];
    s[t] = acc[0];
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
class FP32Quantizer {
 public:
  using dist_type = float;
  static constexpr bool prints_k = false;

  int dim = 0;
  int dim_align = 0;
  int64_t code_size = 0;
  char* codes = nullptr;

  FP32Quantizer() = default;
  explicit FP32Quantizer(int d) : dim(d), dim_align(d + 15 - (d + 15) % 16), code_size(static_cast<int64_t>(dim_align * 4)) {}
  FP32Quantizer(const FP32Quantizer&) = delete;
  FP32Quantizer& operator=(const FP32Quantizer&) = delete;
  FP32Quantizer(FP32Quantizer&& o) noexcept { swap(o); }
  FP32Quantizer& operator=(FP32Quantizer&& o) noexcept {
    FP32Quantizer tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~FP32Quantizer() { std::free(codes); }

  void swap(FP32Quantizer& o) noexcept {
    std::swap(dim, o.dim);
    std::swap(dim_align, o.dim_align);
    std::swap(code_size, o.code_size);
    std::swap(codes, o.codes);
  }

  // Copies n vectors of dim floats into a zeroed 2 MiB-aligned store, one padded code each.
  void train(const float* data, int n) {
    char* store = static_cast<char*>(alloc_huge_zeroed(static_cast<size_t>(n) * static_cast<size_t>(code_size)));
    for (int i = 0; i < n; ++i)
      std::memcpy(store + static_cast<int64_t>(i) * code_size, data + static_cast<int64_t>(i) * dim,
                  static_cast<size_t>(dim) * sizeof(float));
    std::free(codes);
    codes = store;
  }

  const float* vector(int u) const { return reinterpret_cast<const float*>(codes + static_cast<int64_t>(u) * code_size); }

  // The query of one search, zero-padded to dim_align floats in a 64-byte-aligned buffer.
  class PreparedQuery {
   public:
    PreparedQuery(const FP32Quantizer& quant, const float* query)
        : codes_(quant.codes),
          code_size_(quant.code_size),
          dim_align_(quant.dim_align),
          buf_(static_cast<float*>(alloc_scratch_zeroed(static_cast<size_t>(quant.dim_align) * sizeof(float)))) {
      std::memcpy(buf_, query, static_cast<size_t>(quant.dim) * sizeof(float));
    }
    PreparedQuery(const PreparedQuery&) = delete;
    PreparedQuery& operator=(const PreparedQuery&) = delete;
    PreparedQuery(PreparedQuery&& o) noexcept
        : codes_(o.codes_), code_size_(o.code_size_), dim_align_(o.dim_align_), buf_(o.buf_) {
      o.buf_ = nullptr;
    }
    PreparedQuery& operator=(PreparedQuery&&) = delete;
    ~PreparedQuery() { std::free(buf_); }

    dist_type distance(int u) const { return fp32_distance<M>(buf_, vec(u), dim_align_); }
    // Distances to the N vectors ids[0 .. N), N up to kBatch, each exactly as distance() sums it.
    static constexpr int kBatch = 4;
    template <int N>
    void distances(const int* ids, dist_type* out) const {
      const float* xs[N];
      for (int t = 0; t < N; ++t) xs[t] = vec(ids[t]);
      fp32_distances<M, N>(buf_, xs, dim_align_, out);
    }
    // Any u (also the empty-slot value -1) is safe: a prefetch never faults.
    void prefetch(int u, int lines) const {
      const uintptr_t addr = reinterpret_cast<uintptr_t>(codes_) + static_cast<uintptr_t>(static_cast<int64_t>(u) * code_size_);
      mem_prefetch(reinterpret_cast<const char*>(addr), lines);
    }
    const float* data() const { return buf_; }


   private:
    const float* vec(int u) const { return reinterpret_cast<const float*>(codes_ + static_cast<int64_t>(u) * code_size_); }

    const char* codes_;
    int64_t code_size_;
    int dim_align_;
    float* buf_;
  };

  PreparedQuery prepare_query(const float* query) const { return PreparedQuery(*this, query); }

  // Copies the pool's first ids to dst; slots the search never filled become -1.
  template <class Pool>
  void reorder(const Pool& pool, const float* /*query*/, int* dst, int count) const {
    const int filled = pool.size < count ? pool.size : count;
    for (int i = 0; i < filled; ++i) dst[i] = pool.id(i);
    for (int i = filled; i < count; ++i) dst[i] = -1;
  }
};

}  // namespace LUMEK_NS
}  // namespace lumek
