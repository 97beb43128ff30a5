// Exact dot products of byte rows for one instruction-set level; included by distance-inl.h.
// The sums are taken in 32-bit integers, which is exact for any order of summation, so every
// level (and the VNNI variant) returns the same values.
#pragma once
#include "lumek/simd/per_level_check.h"

#include "lumek/simd/lane_sum-inl.h"

namespace lumek {
inline namespace LUMEK_NS {

namespace kern {

// Portable form: dots[i * NB + t] = sum over k of q[i][k] * v[t][k], bytes unsigned.
struct ByteDotsScalar {
  template <int NQ, int NB>
  static void run(const uint8_t* const* q, const uint8_t* const* v, int dim, int32_t* dots) {
    for (int i = 0; i < NQ; ++i)
      for (int t = 0; t < NB; ++t) {
        int32_t s = 0;
        for (int k = 0; k < dim; ++k) s += static_cast<int32_t>(q[i][k]) * static_cast<int32_t>(v[t][k]);
        dots[i * NB + t] = s;
      }
  }
};

#if LUMEK_ISA >= 1
// AVX2: bytes widened to 16 bits, pairs of products summed into 32-bit lanes (vpmaddwd).
struct ByteDotsMadd {
  template <int NQ, int NB>
  static void run(const uint8_t* const* q, const uint8_t* const* v, int dim, int32_t* dots) {
    __m256i acc[NQ][NB];
    for (int i = 0; i < NQ; ++i)
      for (int t = 0; t < NB; ++t) acc[i][t] = _mm256_setzero_si256();
    int k = 0;
    for (; k + 16 <= dim; k += 16) {
      __m256i vq[NQ];
      for (int i = 0; i < NQ; ++i)
        vq[i] = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q[i] + k)));
      for (int t = 0; t < NB; ++t) {
        const __m256i vv = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v[t] + k)));
        for (int i = 0; i < NQ; ++i) acc[i][t] = _mm256_add_epi32(acc[i][t], _mm256_madd_epi16(vq[i], vv));
      }
    }
    for (int i = 0; i < NQ; ++i)
      for (int t = 0; t < NB; ++t) {
        int32_t sum = static_cast<int32_t>(hsum_epi32(acc[i][t]));  // exact: below 2^31
        for (int r = k; r < dim; ++r) sum += static_cast<int32_t>(q[i][r]) * static_cast<int32_t>(v[t][r]);
        dots[i * NB + t] = sum;
      }
  }
};
#endif

#if LUMEK_ISA == 2
#define LUMEK_VNNI __attribute__((target("avx512f,avx512dq,avx512bw,avx512vl,avx512vnni,avx2,fma,bmi,bmi2")))
// AVX-512 VNNI: 64 byte products per instruction (vpdpbusd multiplies unsigned by signed
// bytes, so each v is read as v - 128 and 128 * sum(q) is added back). The last partial
// 64-byte step uses masked loads, whose zero bytes add nothing.
struct ByteDotsVnni {
  template <int NQ, int NB>
  LUMEK_VNNI static void run(const uint8_t* const* q, const uint8_t* const* v, int dim, int32_t* dots) {
    const __m512i flip = _mm512_set1_epi8(static_cast<char>(0x80));
    const __m512i zero = _mm512_setzero_si512();
    __m512i acc[NQ][NB];
    __m512i qsum[NQ];
    for (int i = 0; i < NQ; ++i) {
      qsum[i] = zero;
      for (int t = 0; t < NB; ++t) acc[i][t] = zero;
    }
    for (int k = 0; k < dim; k += 64) {
      const int left = dim - k;
      const __mmask64 mask = left >= 64 ? ~__mmask64{0} : (__mmask64{1} << left) - 1;
      __m512i vq[NQ];
      for (int i = 0; i < NQ; ++i) {
        vq[i] = _mm512_maskz_loadu_epi8(mask, q[i] + k);
        qsum[i] = _mm512_add_epi64(qsum[i], _mm512_sad_epu8(vq[i], zero));
      }
      for (int t = 0; t < NB; ++t) {
        const __m512i vv = _mm512_xor_si512(_mm512_maskz_loadu_epi8(mask, v[t] + k), flip);
        for (int i = 0; i < NQ; ++i) acc[i][t] = _mm512_dpbusd_epi32(acc[i][t], vq[i], vv);
      }
    }
    for (int i = 0; i < NQ; ++i) {
      const int32_t back = 128 * static_cast<int32_t>(_mm512_reduce_add_epi64(qsum[i]));
      for (int t = 0; t < NB; ++t) dots[i * NB + t] = _mm512_reduce_add_epi32(acc[i][t]) + back;
    }
  }
};
#undef LUMEK_VNNI
#endif

// Blocks of up to two queries x six vectors, each finished as scale * dot + bias[q] + bias[v]
// in 64-bit integers and rounded once to float.
template <class Dots>
struct ByteTile {
  struct Args {
    const uint8_t* codes;
    size_t stride;
    const int32_t* bias;
    int scale;
    int dim;
    float* out;
    int count;
  };

  template <int NQ, int NB>
  static void block(const Args& a, const int* q_ids, int qi, const int* v_ids, int j) {
    const uint8_t* q[NQ];
    const uint8_t* v[NB];
    for (int i = 0; i < NQ; ++i) q[i] = a.codes + static_cast<size_t>(q_ids[qi + i]) * a.stride;
    for (int t = 0; t < NB; ++t) v[t] = a.codes + static_cast<size_t>(v_ids[j + t]) * a.stride;
    int32_t dots[NQ * NB];
    Dots::template run<NQ, NB>(q, v, a.dim, dots);
    for (int i = 0; i < NQ; ++i) {
      const int64_t bq = a.bias[q_ids[qi + i]];
      float* row = a.out + static_cast<size_t>(qi + i) * static_cast<size_t>(a.count) + j;
      for (int t = 0; t < NB; ++t)
        row[t] = static_cast<float>(static_cast<int64_t>(a.scale) * dots[i * NB + t] + bq + a.bias[v_ids[j + t]]);
    }
  }

  template <int NQ>
  static void rows(const Args& a, const int* q_ids, int qi, const int* v_ids) {
    constexpr int kB = 6;
    int j = 0;
    for (; j + kB <= a.count; j += kB) block<NQ, kB>(a, q_ids, qi, v_ids, j);
    switch (a.count - j) {
      case 5: block<NQ, 5>(a, q_ids, qi, v_ids, j); break;
      case 4: block<NQ, 4>(a, q_ids, qi, v_ids, j); break;
      case 3: block<NQ, 3>(a, q_ids, qi, v_ids, j); break;
      case 2: block<NQ, 2>(a, q_ids, qi, v_ids, j); break;
      case 1: block<NQ, 1>(a, q_ids, qi, v_ids, j); break;
      default: break;
    }
  }

  static void run(const uint8_t* codes, size_t stride, const int32_t* bias, int scale, const int* q_ids, int nq,
                  const int* v_ids, int count, int dim, float* out) {
    const Args a{codes, stride, bias, scale, dim, out, count};
    int qi = 0;
    for (; qi + 2 <= nq; qi += 2) rows<2>(a, q_ids, qi, v_ids);
    if (qi < nq) rows<1>(a, q_ids, qi, v_ids);
  }
};

#if LUMEK_ISA == 2
// Whether this CPU has the VNNI dot-product instructions (asked once per kernel choice).
inline bool cpu_has_vnni() {
  __builtin_cpu_init();  // a choice may be made before the CPU was first inspected
  return __builtin_cpu_supports("avx512vnni") != 0;
}
#endif

// Dot products of one byte row q with N byte rows: dots[t] = sum over k of q[k] * v[t][k].
using ByteDotsFn = void (*)(const uint8_t* const* q, const uint8_t* const* v, int dim, int32_t* dots);
// The widest forms this level runs for four rows and for one.
struct ByteDotKernels {
  ByteDotsFn four = nullptr;
  ByteDotsFn one = nullptr;
};
inline ByteDotKernels byte_dot_kernels() {
#if LUMEK_ISA == 2
  if (cpu_has_vnni()) return {&ByteDotsVnni::run<1, 4>, &ByteDotsVnni::run<1, 1>};
  return {&ByteDotsMadd::run<1, 4>, &ByteDotsMadd::run<1, 1>};
#elif LUMEK_ISA == 1
  return {&ByteDotsMadd::run<1, 4>, &ByteDotsMadd::run<1, 1>};
#else
  return {&ByteDotsScalar::run<1, 4>, &ByteDotsScalar::run<1, 1>};
#endif
}

// The widest form this level runs; on AVX-512 the VNNI form where the CPU has it.
inline ByteTileFn byte_tile_kernel() {
#if LUMEK_ISA == 2
  if (cpu_has_vnni()) return ByteTile<ByteDotsVnni>::run;
  return ByteTile<ByteDotsMadd>::run;
#elif LUMEK_ISA == 1
  return ByteTile<ByteDotsMadd>::run;
#else
  return ByteTile<ByteDotsScalar>::run;
#endif
}

}  // namespace kern

}  // namespace LUMEK_NS
}  // namespace lumek
