// Lossless float32 code store for the graph walk. Hot header: include it between
// isa_begin.h and isa_end.h, after lumek/quant/quant_deps.h.
#pragma once
#include "lumek/simd/per_level_check.h"

#include "lumek/quant/sq_reduce-inl.h"  // also checks that quant_deps.h came first
#include "lumek/simd/byte_tile-inl.h"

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
// bytes (see byte_forms), with the same distances at a quarter of the memory. Under L2 it also
// keeps each row's |x|^2: a query whose values are bytes too then takes |q|^2 + |x|^2 - 2 <q, x>
// in exact integers, rounded once (64 byte products per instruction with VNNI), instead of
// converting every byte to a float. The float sums are exact while they stay below 2^24 and
// give the same values there; above it the integers are the more accurate.
template <Metric M, class X = float>
class FP32Quantizer : public CopyPoolIds {
  static constexpr bool kIntegerL2 = std::is_same_v<X, uint8_t> && M == L2;

 public:
  using dist_type = float;
  static constexpr bool prints_k = false;

  int dim = 0;
  int dim_align = 0;
  int64_t code_size = 0;
  free_ptr<char> codes;

  FP32Quantizer() = default;
  explicit FP32Quantizer(int d)
      : dim(d), dim_align(align_dim(d, 16)), code_size(static_cast<int64_t>(dim_align) * static_cast<int64_t>(sizeof(X))) {
    // Integer sums of dim_align byte products stay exact in 32 bits up to kByteTileMaxDim.
    if constexpr (kIntegerL2) {
      if (dim_align <= kByteTileMaxDim) dots_ = kern::byte_dot_kernels();
    }
  }

  // A zeroed 2 MiB-aligned store for n codes, to be written by encode_one.
  void allocate(int n) {
    codes = alloc_code_store(n, code_size);
    if constexpr (kIntegerL2) norms_.assign(static_cast<size_t>(n), 0);
  }

  // Copies n vectors of dim floats into a zeroed 2 MiB-aligned store, one padded code each.
  void train(const float* data, int n) {
    allocate(n);
    for (int i = 0; i < n; ++i) encode_one(data + static_cast<int64_t>(i) * dim, i);
  }

  // Writes code u (the store holds slot u); nothing is ever clamped.
  int64_t encode_one(const float* x, int u) {
    char* code = codes.get() + static_cast<int64_t>(u) * code_size;
    if constexpr (std::is_same_v<X, float>) {
      std::memcpy(code, x, static_cast<size_t>(dim) * sizeof(float));
    } else {
      for (int i = 0; i < dim; ++i) code[i] = static_cast<char>(static_cast<X>(x[i]));
      if constexpr (kIntegerL2) {
        int64_t norm = 0;
        for (int i = 0; i < dim; ++i) norm += static_cast<int64_t>(static_cast<uint8_t>(code[i])) * static_cast<uint8_t>(code[i]);
        norms_[static_cast<size_t>(u)] = static_cast<int32_t>(norm);  // below 2^31 within kByteTileMaxDim
      }
    }
    return 0;
  }
  void regather(const int* from, int n, int capacity) {
    codes = regather_codes(codes.get(), code_size, from, n, capacity);
    if constexpr (kIntegerL2) {
      std::vector<int32_t> norms(static_cast<size_t>(capacity), 0);
      for (int i = 0; i < n; ++i) norms[static_cast<size_t>(i)] = norms_[static_cast<size_t>(from[i])];
      norms_.swap(norms);
    }
  }

  const X* vector(int u) const { return reinterpret_cast<const X*>(code_address(codes.get(), u, code_size)); }

  // The bytes its store of n codes takes.
  size_t memory_bytes(int n) const {
    return code_store_bytes(codes, n, code_size) + capacity_bytes(norms_);
  }

  // The query of one search, zero-padded to dim_align floats in a 64-byte-aligned buffer (and,
  // for the integer distances, its bytes after them).
  class PreparedQuery : public PreparedQueryBase<float> {
   public:
    PreparedQuery(const FP32Quantizer& quant, const float* query)
        : PreparedQueryBase(quant.codes.get(), quant.code_size, quant.dim_align,
                            static_cast<size_t>(quant.dim_align) + (kIntegerL2 ? static_cast<size_t>(quant.dim_align) / 4 : 0)) {
      std::memcpy(buf(), query, static_cast<size_t>(quant.dim) * sizeof(float));
      if constexpr (kIntegerL2) {
        if (quant.dots_.four != nullptr && as_bytes()) {
          dots_ = quant.dots_;
          norms_ = quant.norms_.data();
        }
      }
    }

    dist_type distance(int u) const {
      if constexpr (kIntegerL2) {
        if (in_integers()) {
          const uint8_t* x = code_at<uint8_t>(u);
          int32_t dot;
          dots_.one(&q_bytes_, &x, dim_align_, &dot);
          return integer_l2(u, dot);
        }
      }
      return fp32_distance<M, X>(buf(), code_at<X>(u), dim_align_);
    }
    // Distances to the N vectors ids[0 .. N), N up to kBatch, each exactly as distance() gives it.
    static constexpr int kBatch = 4;
    template <int N>
    void distances(const int* ids, dist_type* out) const {
      const X* xs[N];
      gather<X, N>(ids, xs);
      if constexpr (kIntegerL2) {
        if (in_integers()) {
          int32_t dots[N];
          if constexpr (N == 4) {
            dots_.four(&q_bytes_, xs, dim_align_, dots);
          } else {
            for (int t = 0; t < N; ++t) dots_.one(&q_bytes_, xs + t, dim_align_, dots + t);
          }
          for (int t = 0; t < N; ++t) out[t] = integer_l2(ids[t], dots[t]);
          return;
        }
      }
      fp32_distances<M, N, X>(buf(), xs, dim_align_, out);
    }
    const float* data() const { return buf(); }

   private:
    // Whether this query's distances are taken in integers (set with the kernels and norms).
    bool in_integers() const { return norms_ != nullptr; }
    // Whether every value of the padded query is an unsigned byte; if so writes those bytes
    // after the floats and their squared norm.
    bool as_bytes() {
      const float* q = buf();
      uint8_t* bytes = reinterpret_cast<uint8_t*>(buf() + dim_align_);
      int64_t norm = 0;
#if LUMEK_ISA == 2
      // Sixteen values a step: in range, whole, and their squares summed in 32-bit lanes (each
      // lane at most dim_align / 16 * 255^2, below 2^31 within kByteTileMaxDim).
      __mmask16 ok = 0xffff;
      __m512i sq = _mm512_setzero_si512();
      for (int j = 0; j < dim_align_; j += 16) {
        const __m512 v = _mm512_load_ps(q + j);
        const __m512i i = _mm512_cvttps_epi32(v);
        ok &= _mm512_cmp_ps_mask(v, _mm512_setzero_ps(), _CMP_GE_OQ) & _mm512_cmp_ps_mask(v, _mm512_set1_ps(255.0f), _CMP_LE_OQ) &
              _mm512_cmp_ps_mask(_mm512_cvtepi32_ps(i), v, _CMP_EQ_OQ);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes + j), _mm512_cvtepi32_epi8(i));
        sq = _mm512_add_epi32(sq, _mm512_mullo_epi32(i, i));
      }
      if (ok != 0xffff) return false;
      norm = _mm512_reduce_add_epi32(sq);
#elif LUMEK_ISA == 1
      __m256 bad = _mm256_setzero_ps();
      __m256i sq = _mm256_setzero_si256();
      for (int j = 0; j < dim_align_; j += 8) {
        const __m256 v = _mm256_load_ps(q + j);
        const __m256i i = _mm256_cvttps_epi32(v);
        const __m256 in = _mm256_and_ps(_mm256_cmp_ps(v, _mm256_setzero_ps(), _CMP_GE_OQ), _mm256_cmp_ps(v, _mm256_set1_ps(255.0f), _CMP_LE_OQ));
        bad = _mm256_or_ps(bad, _mm256_andnot_ps(_mm256_and_ps(in, _mm256_cmp_ps(_mm256_cvtepi32_ps(i), v, _CMP_EQ_OQ)), _mm256_castsi256_ps(_mm256_set1_epi32(-1))));
        const __m128i w = _mm_packs_epi32(_mm256_castsi256_si128(i), _mm256_extracti128_si256(i, 1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(bytes + j), _mm_packus_epi16(w, w));
        sq = _mm256_add_epi32(sq, _mm256_mullo_epi32(i, i));
      }
      if (_mm256_movemask_ps(bad) != 0) return false;
      alignas(32) int32_t lanes[8];
      _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), sq);
      for (const int32_t l : lanes) norm += l;
#else
      bool in_range = true;
      for (int j = 0; j < dim_align_; ++j) in_range &= q[j] >= 0.0f && q[j] <= 255.0f;  // false for NaN
      if (!in_range) return false;
      bool whole = true;
      for (int j = 0; j < dim_align_; ++j) {
        const int v = static_cast<int>(q[j]);  // in range: checked above
        whole &= static_cast<float>(v) == q[j];
        bytes[j] = static_cast<uint8_t>(v);
        norm += v * v;
      }
      if (!whole) return false;
#endif
      q_bytes_ = bytes;
      q_norm_ = norm;
      return true;
    }
    float integer_l2(int u, int32_t dot) const {
      return static_cast<float>(q_norm_ + norms_[u] - 2 * static_cast<int64_t>(dot));
    }

    kern::ByteDotKernels dots_;       // in_integers(): the store's dot kernels
    const int32_t* norms_ = nullptr;  // in_integers(): the store's |x|^2
    const uint8_t* q_bytes_ = nullptr;
    int64_t q_norm_ = 0;
  };

  PreparedQuery prepare_query(const float* query) const { return PreparedQuery(*this, query); }

 private:
  kern::ByteDotKernels dots_;     // kIntegerL2 within kByteTileMaxDim: the integer dot kernels
  std::vector<int32_t> norms_;    // kIntegerL2: |x|^2 of each code
};

}  // namespace LUMEK_NS
}  // namespace lumek
