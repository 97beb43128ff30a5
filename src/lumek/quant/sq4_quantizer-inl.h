// 4-bit scalar quantizer with exact re-ordering. Hot header: include it between isa_begin.h and
// isa_end.h, after lumek/quant/quant_deps.h, lumek/common/candidate.h and the exact quantizer it
// nests (FP32Quantizer).
//
// One minimum and maximum for the whole base set map every value to a 4-bit code (two per
// byte). For L2 the query is coded the same way and the walk compares codes with an integer
// squared distance. For IP the walk ranks by the negated inner product of the code values with
// the query coded as signed bytes of its own scale: a base value is lower + (code + 1/2) * step
// in every dimension, so that product orders the base vectors as the inner product does, up to
// the quantization. The final pool is then re-scored with exact float distances of the metric,
// kept in a nested float quantizer.
#pragma once
#include "lumek/simd/per_level_check.h"

#include "lumek/quant/sq_reduce-inl.h"  // also checks that quant_deps.h came first

namespace lumek {
inline namespace LUMEK_NS {

// For each of N packed 4-bit codes bs[t], the sum over d dimensions (a multiple of 64; d <= 0
// gives 0) of the squared difference with the code a (d / 2 bytes each; even dimensions in the
// low nibble). Squares of nibble differences are summed pairwise into 16-bit lanes for at most
// 32 steps (at most 900 per lane per step, so they never wrap) and then widened into 32-bit
// lanes, so the result is exact for every d (modulo 2^32, on every level alike).
template <int N>
inline void l2sqr_sq4_many(const uint8_t* a, const uint8_t* const* bs, int d, int* out) {
  const int bytes = d > 0 ? d / 2 : 0;
  uint32_t sum[N] = {};
  int j = 0;
#if LUMEK_ISA == 2
  {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    const __m512i ones = _mm512_set1_epi16(1);
    __m512i acc[N];
    for (int t = 0; t < N; ++t) acc[t] = _mm512_setzero_si512();
    while (j + 64 <= bytes) {
      __m512i acc16[N];
      for (int t = 0; t < N; ++t) acc16[t] = _mm512_setzero_si512();
      for (int s = 0; s < 32 && j + 64 <= bytes; ++s, j += 64) {
        const __m512i x = _mm512_loadu_si512(a + j);
        const __m512i xl = _mm512_and_si512(x, mask), xh = _mm512_and_si512(_mm512_srli_epi16(x, 4), mask);
        for (int t = 0; t < N; ++t) {
          const __m512i y = _mm512_loadu_si512(bs[t] + j);
          const __m512i dl = _mm512_abs_epi8(_mm512_sub_epi8(xl, _mm512_and_si512(y, mask)));
          const __m512i dh = _mm512_abs_epi8(_mm512_sub_epi8(xh, _mm512_and_si512(_mm512_srli_epi16(y, 4), mask)));
          acc16[t] = _mm512_add_epi16(acc16[t], _mm512_add_epi16(_mm512_maddubs_epi16(dl, dl), _mm512_maddubs_epi16(dh, dh)));
        }
      }
      for (int t = 0; t < N; ++t) acc[t] = _mm512_add_epi32(acc[t], _mm512_madd_epi16(acc16[t], ones));
    }
    for (int t = 0; t < N; ++t)
      sum[t] = hsum_epi32(acc[t]);
  }
#endif
#if LUMEK_ISA >= 1
  {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc[N];
    for (int t = 0; t < N; ++t) acc[t] = _mm256_setzero_si256();
    while (j + 32 <= bytes) {
      __m256i acc16[N];
      for (int t = 0; t < N; ++t) acc16[t] = _mm256_setzero_si256();
      for (int s = 0; s < 32 && j + 32 <= bytes; ++s, j += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + j));
        const __m256i xl = _mm256_and_si256(x, mask), xh = _mm256_and_si256(_mm256_srli_epi16(x, 4), mask);
        for (int t = 0; t < N; ++t) {
          const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bs[t] + j));
          const __m256i dl = _mm256_abs_epi8(_mm256_sub_epi8(xl, _mm256_and_si256(y, mask)));
          const __m256i dh = _mm256_abs_epi8(_mm256_sub_epi8(xh, _mm256_and_si256(_mm256_srli_epi16(y, 4), mask)));
          acc16[t] = _mm256_add_epi16(acc16[t], _mm256_add_epi16(_mm256_maddubs_epi16(dl, dl), _mm256_maddubs_epi16(dh, dh)));
        }
      }
      for (int t = 0; t < N; ++t) acc[t] = _mm256_add_epi32(acc[t], _mm256_madd_epi16(acc16[t], ones));
    }
    for (int t = 0; t < N; ++t) sum[t] += hsum_epi32(acc[t]);
  }
#endif
  for (int t = 0; t < N; ++t) {
    for (int k = j; k < bytes; ++k) {
      const int dl = (a[k] & 0x0F) - (bs[t][k] & 0x0F);
      const int dh = (a[k] >> 4) - (bs[t][k] >> 4);
      sum[t] += static_cast<uint32_t>(dl * dl + dh * dh);
    }
    out[t] = static_cast<int>(sum[t]);
  }
}

// For each of N packed 4-bit codes bs[t] of d dimensions (d / 2 bytes, a multiple of 64; d <= 0
// gives 0), minus the inner product of its code values with a signed byte query whose even
// dimensions are qe[0 .. d / 2) and odd ones qo[0 .. d / 2). A byte pair adds at most
// 2 * 15 * 127 in magnitude per 16-bit lane, widened into 32-bit lanes at once; the sum is exact
// while 1905 * d fits in int32, which the quantizer's dimension check ensures.
template <int N>
inline void ip_sq4_many(const int8_t* qe, const int8_t* qo, const uint8_t* const* bs, int d, int* out) {
  const int bytes = d > 0 ? d / 2 : 0;
  uint32_t sum[N] = {};
  int j = 0;
#if LUMEK_ISA == 2
  {
    const __m512i mask = _mm512_set1_epi8(0x0F);
    const __m512i ones = _mm512_set1_epi16(1);
    __m512i acc[N];
    for (int t = 0; t < N; ++t) acc[t] = _mm512_setzero_si512();
    for (; j + 64 <= bytes; j += 64) {
      const __m512i e = _mm512_loadu_si512(qe + j), o = _mm512_loadu_si512(qo + j);
      for (int t = 0; t < N; ++t) {
        const __m512i y = _mm512_loadu_si512(bs[t] + j);
        const __m512i lo = _mm512_and_si512(y, mask), hi = _mm512_and_si512(_mm512_srli_epi16(y, 4), mask);
        const __m512i p = _mm512_add_epi16(_mm512_maddubs_epi16(lo, e), _mm512_maddubs_epi16(hi, o));
        acc[t] = _mm512_add_epi32(acc[t], _mm512_madd_epi16(p, ones));
      }
    }
    for (int t = 0; t < N; ++t)
      sum[t] = hsum_epi32(acc[t]);
  }
#endif
#if LUMEK_ISA >= 1
  {
    const __m256i mask = _mm256_set1_epi8(0x0F);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc[N];
    for (int t = 0; t < N; ++t) acc[t] = _mm256_setzero_si256();
    for (; j + 32 <= bytes; j += 32) {
      const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qe + j));
      const __m256i o = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(qo + j));
      for (int t = 0; t < N; ++t) {
        const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bs[t] + j));
        const __m256i lo = _mm256_and_si256(y, mask), hi = _mm256_and_si256(_mm256_srli_epi16(y, 4), mask);
        const __m256i p = _mm256_add_epi16(_mm256_maddubs_epi16(lo, e), _mm256_maddubs_epi16(hi, o));
        acc[t] = _mm256_add_epi32(acc[t], _mm256_madd_epi16(p, ones));
      }
    }
    for (int t = 0; t < N; ++t) sum[t] += hsum_epi32(acc[t]);
  }
#endif
  for (int t = 0; t < N; ++t) {
    for (int k = j; k < bytes; ++k)
      sum[t] += static_cast<uint32_t>((bs[t][k] & 0x0F) * qe[k] + (bs[t][k] >> 4) * qo[k]);
    out[t] = static_cast<int>(0u - sum[t]);
  }
}

// The squared distance of two packed 4-bit codes over d dimensions (see l2sqr_sq4_many).
inline int L2SqrSQ4(const uint8_t* a, const uint8_t* b, int d) {
  int out;
  l2sqr_sq4_many<1>(a, &b, d, &out);
  return out;
}

// 4-bit code of a value already shifted and scaled by the global range: clamp below at 0 (not
// a number becomes 0), 15 above 0.999, otherwise trunc(t * 16).
inline uint8_t sq4_code(float t) {
  t = t > 0.0f ? t : 0.0f;
  if (static_cast<double>(t) > 0.999) return 15;
  return static_cast<uint8_t>(t * 16.0f);
}

// 4 when the exact quantizer's prepared query computes four distances side by side, else 1.
template <class PQ, class = void>
struct exact_batch : std::integral_constant<int, 1> {};
template <class PQ>
struct exact_batch<PQ, std::void_t<decltype(PQ::kBatch)>> : std::integral_constant<int, (PQ::kBatch >= 4 ? 4 : 1)> {};

template <Metric M, class Exact>
class SQ4Quantizer {
 public:
  using dist_type = int;
  static constexpr bool prints_k = false;

  float upper = -std::numeric_limits<float>::infinity();  // largest base value
  float lower = std::numeric_limits<float>::infinity();   // smallest base value
  float span = 0.0f;                                       // upper - lower
  int dim = 0;
  int dim_align = 0;  // dim rounded up to a multiple of 128
  int64_t code_size = 0;
  free_ptr<char> codes;
  Exact fp32_quant;  // exact copy of the base vectors for the final re-ordering

  // The largest term of a walk distance per dimension: 15^2 for L2, 15 * 127 for IP.
  static constexpr int64_t kMaxTerm = M == IP ? 15 * 127 : 15 * 15;

  SQ4Quantizer() = default;
  // Refuses a dimension whose walk distances could overflow int32: above 9544320 for L2,
  // 1127168 for IP.
  explicit SQ4Quantizer(int d)
      : dim(checked_int_distance_dim(d, 128, kMaxTerm, M == IP ? "level 2 (SQ4) with IP" : "level 2 (SQ4) with L2")),
        dim_align(align_dim(d, 128)),
        code_size(static_cast<int64_t>(dim_align / 2)),
        fp32_quant(d) {}

  // Learns the global range of n vectors of dim floats, packs their 4-bit codes (a constant
  // base set, 0 / 0, codes as 0) and keeps an exact copy for re-ordering.
  void train(const float* data, int n) {
    const int64_t total = static_cast<int64_t>(n) * dim;
    for (int64_t i = 0; i < total; ++i) {
      upper = upper < data[i] ? data[i] : upper;
      lower = data[i] < lower ? data[i] : lower;
    }
    span = upper - lower;
    free_ptr<char> store = alloc_code_store(n, code_size);
    for (int i = 0; i < n; ++i)
      encode(data + static_cast<int64_t>(i) * dim, reinterpret_cast<uint8_t*>(store.get() + static_cast<int64_t>(i) * code_size));
    fp32_quant.train(data, n);
    codes = std::move(store);
  }

  // Packs x into a zeroed code with the trained range; returns how many values lay outside it.
  int64_t encode(const float* x, uint8_t* code) const {
    int64_t clamped = 0;
    for (int j = 0; j < dim; ++j) {
      clamped += (x[j] < lower || x[j] > upper) ? 1 : 0;
      code[j / 2] |= static_cast<uint8_t>(sq4_code((x[j] - lower) / span) << ((j & 1) * 4));
    }
    return clamped;
  }
  // Writes code u (and its exact copy) of a vector added after training; slot u is zeroed.
  int64_t encode_one(const float* x, int u) {
    uint8_t* code = reinterpret_cast<uint8_t*>(codes.get() + static_cast<int64_t>(u) * code_size);
    std::memset(code, 0, static_cast<size_t>(code_size));
    fp32_quant.encode_one(x, u);
    return encode(x, code);
  }
  void regather(const int* from, int n, int capacity) {
    codes = regather_codes(codes.get(), code_size, from, n, capacity);
    fp32_quant.regather(from, n, capacity);
  }

  // The bytes its store of n codes and its exact copy take.
  size_t memory_bytes(int n) const {
    return code_store_bytes(codes, n, code_size) + fp32_quant.memory_bytes(n);
  }

  // For L2 the query's 4-bit code (code_size bytes); for IP its signed byte code (even
  // dimensions in the first code_size bytes, odd ones in the next code_size).
  class PreparedQuery : public PreparedQueryBase<uint8_t> {
   public:
    PreparedQuery(const SQ4Quantizer& quant, const float* query)
        : PreparedQueryBase(quant.codes.get(), quant.code_size, quant.dim_align,
                            static_cast<size_t>(quant.code_size) * (M == IP ? 2 : 1)) {
      uint8_t* q = buf();
      if constexpr (M == IP) {
        // Each value over the query's largest magnitude, as a signed byte (the scale does not
        // change the ranking); an all-zero query codes as zeros.
        float largest = 0.0f;
        for (int j = 0; j < quant.dim; ++j) largest = std::max(largest, std::fabs(query[j]));
        const float r = largest > 0.0f ? 1.0f / largest : 0.0f;
        int8_t* even = reinterpret_cast<int8_t*>(q);
        int8_t* odd = even + quant.code_size;
        // Two plain stores per pair: GCC 12 with AddressSanitizer miscompiles a store through
        // a conditional pointer, (j & 1 ? odd : even)[j / 2].
        for (int j = 0; j + 1 < quant.dim; j += 2) {
          even[j / 2] = sq8s_code(query[j] * r);
          odd[j / 2] = sq8s_code(query[j + 1] * r);
        }
        if (quant.dim & 1) even[quant.dim / 2] = sq8s_code(query[quant.dim - 1] * r);
      } else {
        // Multiplying by the reciprocal, a query value on a bucket boundary may code differently
        // from the same value in the base set (which is divided).
        const float r = 1.0f / quant.span;
        for (int j = 0; j < quant.dim; ++j) q[j / 2] |= static_cast<uint8_t>(sq4_code((query[j] - quant.lower) * r) << ((j & 1) * 4));
      }
    }

    dist_type distance(int u) const {
      int out;
      distances_of<1>(&u, &out);
      return out;
    }
    // Code distances to ids[0 .. N), N up to kBatch, each equal to distance().
    static constexpr int kBatch = 4;
    template <int N>
    void distances(const int* ids, dist_type* out) const {
      distances_of<N>(ids, out);
    }
    const uint8_t* code() const { return buf(); }

   private:
    template <int N>
    void distances_of(const int* ids, dist_type* out) const {
      const uint8_t* bs[N];
      gather<uint8_t, N>(ids, bs);
      if constexpr (M == IP) {
        const int8_t* even = reinterpret_cast<const int8_t*>(buf());
        ip_sq4_many<N>(even, even + dim_align_ / 2, bs, dim_align_, out);
      } else {
        l2sqr_sq4_many<N>(buf(), bs, dim_align_, out);
      }
    }
  };

  PreparedQuery prepare_query(const float* query) const { return PreparedQuery(*this, query); }

  // Re-scores the filled pool slots with the exact distance of the metric and writes the best
  // `count` ids to dst, nearest first (equal distances by smaller id); slots the search never
  // filled are skipped, and dst is padded with -1 past the re-scored ids.
  template <class Pool>
  void reorder(const Pool& pool, const float* query, int* dst, int count) const {
    using Entry = Candidate<float>;
    const int filled = pool.size < pool.capacity ? pool.size : pool.capacity;
    const typename Exact::PreparedQuery exact = fp32_quant.prepare_query(query);
    // Bounded max-heap of the best `count` entries: the root is the worst kept one.
    std::vector<Entry, align_alloc<Entry>> heap;
    heap.reserve(static_cast<size_t>(count > 0 ? count : 0));
    auto below = [](const Entry& x, const Entry& y) { return x.dist < y.dist || (x.dist == y.dist && x.id < y.id); };
    auto offer = [&](int id, float d) {
      if (static_cast<int>(heap.size()) < count) {
        heap.push_back({id, d});
        size_t i = heap.size() - 1;
        while (i > 0) {
          const size_t parent = (i - 1) / 2;
          if (!below(heap[parent], heap[i])) break;
          std::swap(heap[parent], heap[i]);
          i = parent;
        }
      } else if (count > 0 && d < heap[0].dist) {
        // Replace the worst kept entry and sift down by distance alone; an equal distance never
        // displaces a kept entry.
        const size_t n = heap.size();
        size_t i = 0;
        while (true) {
          const size_t l = 2 * i + 1, r = l + 1;
          size_t next = i;
          if (l < n && heap[l].dist > d) next = l;
          if (r < n && heap[r].dist > d && heap[r].dist > heap[l].dist) next = r;
          if (next == i) break;
          heap[i] = heap[next];
          i = next;
        }
        heap[i] = {id, d};
      }
    };
    // Exact distances in slot order, four side by side when the exact quantizer offers it (each
    // equal to its single distance), the next slots' vectors prefetched meanwhile.
    constexpr int kStep = exact_batch<typename Exact::PreparedQuery>::value;
    int s = 0;
    if constexpr (kStep > 1) {
      for (; s + kStep <= filled; s += kStep) {
        int ids[kStep];
        float d[kStep];
        for (int t = 0; t < kStep; ++t) ids[t] = pool.id(s + t);
        for (int t = s + kStep; t < filled && t < s + 2 * kStep; ++t) exact.prefetch(pool.id(t), 1);
        exact.template distances<kStep>(ids, d);
        for (int t = 0; t < kStep; ++t) offer(ids[t], d[t]);
      }
    }
    for (; s < filled; ++s) {
      if (s + 1 < filled) exact.prefetch(pool.id(s + 1), 1);
      const int id = pool.id(s);
      offer(id, exact.distance(id));
    }
    std::sort(heap.begin(), heap.end(), below);
    const int written = static_cast<int>(heap.size());
    for (int i = 0; i < written; ++i) dst[i] = heap[i].id;
    for (int i = written; i < count; ++i) dst[i] = -1;
  }
};

}  // namespace LUMEK_NS
}  // namespace lumek
