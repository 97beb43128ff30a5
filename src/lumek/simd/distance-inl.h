// Float kernels for one instruction-set level; included between isa_begin.h and isa_end.h.
#pragma once
#include "lumek/simd/per_level_check.h"

#include <cmath>

namespace lumek {
inline namespace LUMEK_NS {

namespace kern {

enum Kind { kL2, kIP };

// Fused per-element term: acc + (a-b)^2 or acc + a*b, rounded once.
template <int K>
inline float fused(float a, float b, float acc) {
#if LUMEK_ISA >= 1
  __m128 va = _mm_set_ss(a), vb = _mm_set_ss(b), vc = _mm_set_ss(acc);
  if (K == kL2) {
    __m128 d = _mm_sub_ss(va, vb);
    return _mm_cvtss_f32(_mm_fmadd_ss(d, d, vc));
  }
  return _mm_cvtss_f32(_mm_fmadd_ss(va, vb, vc));
#else
  if (K == kL2) {
    float d = a - b;
    return std::fma(d, d, acc);
  }
  return std::fma(a, b, acc);
#endif
}

#if LUMEK_ISA >= 1
template <int K>
inline __m256 fused8(__m256 a, __m256 b, __m256 acc) {
  if (K == kL2) {
    __m256 d = _mm256_sub_ps(a, b);
    return _mm256_fmadd_ps(d, d, acc);
  }
  return _mm256_fmadd_ps(a, b, acc);
}

// Steps after the 8-lane main loop: fold to four lanes, fuse a 4-block, reduce, scalar tail.
template <int K>
inline float finish(__m256 acc, const float* a, const float* b, int m, int n) {
  __m128 p = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  if (n - m >= 4) {
    __m128 va = _mm_loadu_ps(a + m), vb = _mm_loadu_ps(b + m);
    if (K == kL2) {
      __m128 d = _mm_sub_ps(va, vb);
      p = _mm_fmadd_ps(d, d, p);
    } else {
      p = _mm_fmadd_ps(va, vb, p);
    }
    m += 4;
  }
  __m128 t = _mm_add_ps(p, _mm_movehl_ps(p, p));                 // (p0+p2, p1+p3)
  float s = _mm_cvtss_f32(_mm_add_ss(t, _mm_shuffle_ps(t, t, 1)));  // (p0+p2)+(p1+p3)
  for (int i = m; i < n; ++i) s = fused<K>(a[i], b[i], s);
  return s;
}

template <int K>
inline float dist(const float* a, const float* b, int n) {
  if (n <= 0) return 0.0f;
  const int m = n & ~7;
  __m256 acc = _mm256_setzero_ps();
  int i = 0;
  for (; i + 32 <= m; i += 32) {
    acc = fused8<K>(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
    acc = fused8<K>(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), acc);
    acc = fused8<K>(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), acc);
    acc = fused8<K>(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), acc);
  }
  for (; i < m; i += 8) acc = fused8<K>(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), acc);
  return finish<K>(acc, a, b, m, n);
}
#else
template <int K>
inline float dist(const float* a, const float* b, int n) {
  if (n <= 0) return 0.0f;
  const int m = n & ~7;
  float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < m; i += 8)
    for (int j = 0; j < 8; ++j) acc[j] = fused<K>(a[i + j], b[i + j], acc[j]);
  float p[4];
  for (int j = 0; j < 4; ++j) p[j] = acc[j] + acc[j + 4];
  int i = m;
  if (n - m >= 4) {
    for (int j = 0; j < 4; ++j) p[j] = fused<K>(a[m + j], b[m + j], p[j]);
    i += 4;
  }
  float s = (p[0] + p[2]) + (p[1] + p[3]);
  for (; i < n; ++i) s = fused<K>(a[i], b[i], s);
  return s;
}
#endif

// Distances from q to `count` vectors; at(j) is the address of vector j.
template <int K, bool Negate, class At>
inline void dist_batch(const float* q, At at, int count, int dim, float* out) {
  int j = 0;
#if LUMEK_ISA == 2
  if (dim > 0) {
    // Two pairs per 512-bit register (lanes 0-7 and 8-15), four registers in flight: each
    // pair keeps its own eight lane accumulators, so the order matches dist().
    const int m = dim & ~7;
    for (; j + 8 <= count; j += 8) {
      const float* b[8];
      for (int t = 0; t < 8; ++t) b[t] = at(j + t);
      __m512 acc[4] = {_mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps(), _mm512_setzero_ps()};
      for (int i = 0; i < m; i += 8) {
        __m512 vq = _mm512_zextps256_ps512(_mm256_loadu_ps(q + i));
        vq = _mm512_shuffle_f32x4(vq, vq, 0x44);
        for (int t = 0; t < 4; ++t) {
          __m512 vb = _mm512_insertf32x8(_mm512_zextps256_ps512(_mm256_loadu_ps(b[2 * t] + i)),
                                         _mm256_loadu_ps(b[2 * t + 1] + i), 1);
          if (K == kL2) {
            __m512 d = _mm512_sub_ps(vq, vb);
            acc[t] = _mm512_fmadd_ps(d, d, acc[t]);
          } else {
            acc[t] = _mm512_fmadd_ps(vq, vb, acc[t]);
          }
        }
      }
      for (int t = 0; t < 4; ++t) {
        float s0 = finish<K>(_mm512_castps512_ps256(acc[t]), q, b[2 * t], m, dim);
        float s1 = finish<K>(_mm512_castps512_ps256(_mm512_shuffle_f32x4(acc[t], acc[t], 0xEE)), q, b[2 * t + 1], m, dim);
        out[j + 2 * t] = Negate ? -s0 : s0;
        out[j + 2 * t + 1] = Negate ? -s1 : s1;
      }
    }
  }
#elif LUMEK_ISA == 1
  if (dim > 0) {
    const int m = dim & ~7;
    // Eight pairs in flight keep both FMA units busy (four leave them waiting on each
    // accumulator's latency); each pair still sums in its own eight lanes, as dist() does.
    for (; j + 8 <= count; j += 8) {
      const float* b[8];
      for (int t = 0; t < 8; ++t) b[t] = at(j + t);
      __m256 acc[8];
      for (int t = 0; t < 8; ++t) acc[t] = _mm256_setzero_ps();
      for (int i = 0; i < m; i += 8) {
        __m256 vq = _mm256_loadu_ps(q + i);
        for (int t = 0; t < 8; ++t) acc[t] = fused8<K>(vq, _mm256_loadu_ps(b[t] + i), acc[t]);
      }
      for (int t = 0; t < 8; ++t) {
        float s = finish<K>(acc[t], q, b[t], m, dim);
        out[j + t] = Negate ? -s : s;
      }
    }
    for (; j + 4 <= count; j += 4) {
      const float* b[4];
      for (int t = 0; t < 4; ++t) b[t] = at(j + t);
      __m256 acc[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps()};
      for (int i = 0; i < m; i += 8) {
        __m256 vq = _mm256_loadu_ps(q + i);
        for (int t = 0; t < 4; ++t) acc[t] = fused8<K>(vq, _mm256_loadu_ps(b[t] + i), acc[t]);
      }
      for (int t = 0; t < 4; ++t) {
        float s = finish<K>(acc[t], q, b[t], m, dim);
        out[j + t] = Negate ? -s : s;
      }
    }
  }
#endif
  for (; j < count; ++j) {
    float s = dist<K>(q, at(j), dim);
    out[j] = (Negate && dim > 0) ? -s : s;
  }
}

template <int K, bool Negate>
inline void dist_many(const float* q, const float* base, int count, int dim, float* out) {
  const size_t stride = static_cast<size_t>(dim);
  dist_batch<K, Negate>(q, [base, stride](int j) { return base + static_cast<size_t>(j) * stride; }, count, dim, out);
}

// The same for vectors at arbitrary addresses.
template <int K, bool Negate>
inline void dist_gather(const float* q, const float* const* vectors, int count, int dim, float* out) {
  dist_batch<K, Negate>(q, [vectors](int j) { return vectors[j]; }, count, dim, out);
}

#if LUMEK_ISA == 2
// NB base vectors against two queries packed in one register (lanes 0-7 and 8-15); each base
// block is broadcast from memory. o0[t] and o1[t] receive the pairs' distances.
template <int K, bool Negate, int NB, class At>
inline void cross_pair_block(const float* q0, const float* q1, At at, int m, int dim, float* o0, float* o1) {
  const float* b[NB];
  for (int t = 0; t < NB; ++t) b[t] = at(t);
  __m512 acc[NB];
  for (int t = 0; t < NB; ++t) acc[t] = _mm512_setzero_ps();
  for (int i = 0; i < m; i += 8) {
    __m512 vq = _mm512_insertf32x8(_mm512_zextps256_ps512(_mm256_loadu_ps(q0 + i)), _mm256_loadu_ps(q1 + i), 1);
    for (int t = 0; t < NB; ++t) {
      __m512 vb = _mm512_broadcast_f32x8(_mm256_loadu_ps(b[t] + i));
      if (K == kL2) {
        __m512 d = _mm512_sub_ps(vq, vb);
        acc[t] = _mm512_fmadd_ps(d, d, acc[t]);
      } else {
        acc[t] = _mm512_fmadd_ps(vq, vb, acc[t]);
      }
    }
  }
  for (int t = 0; t < NB; ++t) {
    float s0 = finish<K>(_mm512_castps512_ps256(acc[t]), q0, b[t], m, dim);
    float s1 = finish<K>(_mm512_castps512_ps256(_mm512_shuffle_f32x4(acc[t], acc[t], 0xEE)), q1, b[t], m, dim);
    o0[t] = Negate ? -s0 : s0;
    o1[t] = Negate ? -s1 : s1;
  }
}
#endif

// Query-block form: out[i * count + j] for query qat(i) and vector at(j). On AVX-512 two queries
// share a register and six base vectors x two queries run in flight per pass without shuffles
// in the inner loop; the last one to five base vectors take a narrower block of the same kind.
// Other levels fall back to one query at a time.
template <int K, bool Negate, class QAt, class At>
inline void dist_cross(QAt qat, int nq, At at, int count, int dim, float* out) {
  int qi = 0;
#if LUMEK_ISA == 2
  if (dim > 0) {
    const int m = dim & ~7;
    constexpr int kB = 6;
    for (; qi + 2 <= nq; qi += 2) {
      const float* q0 = qat(qi);
      const float* q1 = qat(qi + 1);
      float* o0 = out + static_cast<size_t>(qi) * count;
      float* o1 = o0 + count;
      int j = 0;
      auto from = [at, &j](int t) { return at(j + t); };
      for (; j + kB <= count; j += kB) cross_pair_block<K, Negate, kB>(q0, q1, from, m, dim, o0 + j, o1 + j);
      switch (count - j) {
        case 5: cross_pair_block<K, Negate, 5>(q0, q1, from, m, dim, o0 + j, o1 + j); break;
        case 4: cross_pair_block<K, Negate, 4>(q0, q1, from, m, dim, o0 + j, o1 + j); break;
        case 3: cross_pair_block<K, Negate, 3>(q0, q1, from, m, dim, o0 + j, o1 + j); break;
        case 2: cross_pair_block<K, Negate, 2>(q0, q1, from, m, dim, o0 + j, o1 + j); break;
        case 1: cross_pair_block<K, Negate, 1>(q0, q1, from, m, dim, o0 + j, o1 + j); break;
        default: break;
      }
    }
  }
#endif
  for (; qi < nq; ++qi) dist_batch<K, Negate>(qat(qi), at, count, dim, out + static_cast<size_t>(qi) * count);
}

template <int K, bool Negate>
inline void dist_block(const float* queries, int nq, const float* base, int count, int dim, float* out) {
  const size_t stride = static_cast<size_t>(dim);
  auto row = [stride](const float* first) {
    return [first, stride](int i) { return first + static_cast<size_t>(i) * stride; };
  };
  dist_cross<K, Negate>(row(queries), nq, row(base), count, dim, out);
}

// The same for queries and vectors at arbitrary addresses.
template <int K, bool Negate>
inline void dist_tile(const float* const* queries, int nq, const float* const* vectors, int count, int dim,
                      float* out) {
  dist_cross<K, Negate>([queries](int i) { return queries[i]; }, nq, [vectors](int j) { return vectors[j]; }, count,
                        dim, out);
}

inline float l2(const float* a, const float* b, int n) { return dist<kL2>(a, b, n); }
inline float ip(const float* a, const float* b, int n) { return dist<kIP>(a, b, n); }
inline float inv_ip(const float* a, const float* b, int n) { return n > 0 ? -dist<kIP>(a, b, n) : 0.0f; }

}  // namespace kern
}  // namespace LUMEK_NS
}  // namespace lumek

#include "lumek/simd/byte_tile-inl.h"

namespace lumek {
inline namespace LUMEK_NS {

const KernelTable& kernel_table() {
  static const KernelTable table = {static_cast<Isa>(LUMEK_ISA), kern::l2, kern::ip, kern::inv_ip,
                                    kern::dist_many<kern::kL2, false>, kern::dist_many<kern::kIP, true>,
                                    kern::dist_block<kern::kL2, false>, kern::dist_block<kern::kIP, true>,
                                    kern::dist_gather<kern::kL2, false>, kern::dist_gather<kern::kIP, true>,
                                    kern::dist_tile<kern::kL2, false>, kern::dist_tile<kern::kIP, true>,
                                    kern::byte_tile_kernel(), fastscan_group, fastscan_table};
  return table;
}

}  // namespace LUMEK_NS
}  // namespace lumek
