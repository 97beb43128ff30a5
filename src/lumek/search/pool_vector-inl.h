// Inserts into a walk's candidate pool (searcher::LinearPool<float>) with vector compares and
// moves, for pools of a walk's usual size: the same entries in the same order as Pool::insert.
// Hot header: include it between isa_begin.h and isa_end.h, after search_deps.h.
#pragma once
#include "lumek/simd/per_level_check.h"

namespace lumek {
inline namespace LUMEK_NS {

using CandidatePool = searcher::LinearPool<float>;
using CandidatePoolData = decltype(CandidatePool::data);
// The most candidates pool_merge takes at once (one fast-scan group's).
constexpr int kMergeMax = 16;

// Pool::insert with vector counts and moves for pools of up to kVectorPool entries (a walk's
// usual ef): the same entries in the same order, without the count loop's branch on the size or
// a library call to move a few dozen bytes.
constexpr int kVectorPool = 64;
inline bool pool_insert(CandidatePool& pool, int id, float dist) {
#if LUMEK_ISA >= 1
  const int size = pool.size;
  if (size > kVectorPool) return pool.insert(id, dist);
  if (size == pool.capacity && (size == 0 || dist >= pool.data[static_cast<size_t>(size) - 1].dist)) return false;
  auto* data = pool.data.data();
  float* at = reinterpret_cast<float*>(data);  // entry i: id at float 2i, distance at 2i + 1
  int lo = 0;  // the slot after every entry at or below dist
#if LUMEK_ISA == 2
  const __m512 d = _mm512_set1_ps(dist);
  for (int i = 0; i < size; i += 8) {
    const int rest = std::min(size - i, 8);
    const __mmask16 lanes = static_cast<__mmask16>(0xAAAAu & ((1u << (2 * rest)) - 1u));
    lo += __builtin_popcount(_mm512_mask_cmp_ps_mask(lanes, _mm512_maskz_loadu_ps(lanes, at + 2 * i), d, _CMP_LE_OQ));
  }
  // Entries lo .. size - 1 move up one slot (the spare one past the capacity takes a dropped
  // entry): all are loaded before any is stored.
  const int n = size - lo;
  __m512i chunk[kVectorPool / 8];
  for (int c = 0; c * 8 < n; ++c)
    chunk[c] = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << std::min(n - 8 * c, 8)) - 1u), data + lo + 8 * c);
  for (int c = 0; c * 8 < n; ++c)
    _mm512_mask_storeu_epi64(data + lo + 1 + 8 * c, static_cast<__mmask8>((1u << std::min(n - 8 * c, 8)) - 1u), chunk[c]);
#else
  // Four entries per step; lane masks keep the loads and stores within the entries.
  const __m256i lane = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  auto first_entries = [&](int k) { return _mm256_cmpgt_epi32(_mm256_set1_epi32(k), lane); };
  const __m256 d = _mm256_set1_ps(dist);
  for (int i = 0; i < size; i += 4) {
    const __m256 v = _mm256_maskload_ps(at + 2 * i, first_entries(size - i));
    lo += __builtin_popcount(static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, d, _CMP_LE_OQ))) &
                             (0xAAu & ((1u << (2 * std::min(size - i, 4))) - 1u)));
  }
  const int n = size - lo;
  __m256i chunk[kVectorPool / 4];
  long long* from = reinterpret_cast<long long*>(data + lo);
  for (int c = 0; c * 4 < n; ++c) chunk[c] = _mm256_maskload_epi64(from + 4 * c, first_entries(n - 4 * c));
  for (int c = 0; c * 4 < n; ++c) _mm256_maskstore_epi64(from + 1 + 4 * c, first_entries(n - 4 * c), chunk[c]);
#endif
  data[lo] = {id & searcher::kIdMask, dist};
  if (size < pool.capacity) ++pool.size;
  if (lo < pool.cur) pool.cur = lo;
  return true;
#else
  return pool.insert(id, dist);
#endif
}

#if LUMEK_ISA == 2
// Offers candidates (ids[i], d[i]), i < k <= kMergeMax, no distance NaN, in offer order, to the
// pool at once, leaving it as their inserts one by one (pool_insert) would: each candidate's
// final place is counted with vector compares and the pool is rebuilt into spare, then swapped
// in. A walk's group of candidates then costs one pass over the pool instead of a search and a
// move per candidate, and no candidate's search waits on the moves of the one just before it.
// Requires a pool of at most kVectorPool entries and spare as long as its data. Returns the
// candidates kept, as a mask (bit i for candidate i).
inline uint32_t pool_merge(CandidatePool& pool, const int* ids, const float* d, int k, CandidatePoolData& spare) {
  const int size = pool.size, capacity = pool.capacity;
  const __mmask16 given = static_cast<__mmask16>((1u << k) - 1u);
  const __m512 all = _mm512_maskz_loadu_ps(given, d);
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  const float* at = reinterpret_cast<const float*>(pool.data.data());  // entry i's distance at float 2i + 1
  uint64_t placed = 0;  // the kept candidates' final places
  int place[kMergeMax];
  uint32_t kept = 0;
  for (int i = 0; i < k; ++i) {
    const __m512 di = _mm512_set1_ps(d[i]);
    // Candidates before it: smaller, or equal and offered earlier; entries before it: at most as large.
    const __mmask16 earlier = _mm512_cmplt_epi32_mask(lane, _mm512_set1_epi32(i));
    int p = __builtin_popcount(_mm512_mask_cmp_ps_mask(given, all, di, _CMP_LT_OQ) |
                               _mm512_mask_cmp_ps_mask(earlier & given, all, di, _CMP_EQ_OQ));
    for (int e = 0; e < size; e += 8) {
      const int rest = std::min(size - e, 8);
      const __mmask16 lanes = static_cast<__mmask16>(0xAAAAu & ((1u << (2 * rest)) - 1u));
      p += __builtin_popcount(_mm512_mask_cmp_ps_mask(lanes, _mm512_maskz_loadu_ps(lanes, at + 2 * e), di, _CMP_LE_OQ));
    }
    place[i] = p;
    if (p < capacity) {
      placed |= uint64_t{1} << p;
      kept |= 1u << i;
    }
  }
  if (kept == 0) return 0;
  const int total = std::min(capacity, size + k);
  // Each run of eight places takes the next entries, in order, in the places no candidate took.
  const auto* from = pool.data.data();
  auto* to = spare.data();
  int taken = 0;
  for (int c = 0; c < total; c += 8) {
    const __mmask8 valid = static_cast<__mmask8>((1u << std::min(total - c, 8)) - 1u);
    const __mmask8 olds = static_cast<__mmask8>(~(placed >> c) & valid);
    const int n = __builtin_popcount(olds);
    const __m512i run = _mm512_maskz_loadu_epi64(static_cast<__mmask8>((1u << n) - 1u), from + taken);
    _mm512_mask_storeu_epi64(to + c, valid, _mm512_maskz_expand_epi64(olds, run));
    taken += n;
  }
  for (uint32_t m = kept; m != 0; m &= m - 1) {
    const int i = __builtin_ctz(m);
    to[place[i]] = {ids[i] & searcher::kIdMask, d[i]};
  }
  pool.data.swap(spare);
  pool.size = total;
  // The nearest unexpanded entry: the first place a candidate took, if before the old one.
  pool.cur = std::min(pool.cur, __builtin_ctzll(placed));
  return kept;
}
#endif

// Offers candidates (ids[i], d[i]), i < k <= kMergeMax, no distance NaN, in offer order: all at
// once (pool_merge) where the level has it and the pool is small enough for it, else one by one
// (pool_insert). The pool ends the same either way. Returns the candidates that entered, as a
// mask (bit i for candidate i; one by one, a later candidate may have pushed an earlier one out).
inline uint32_t pool_offer(CandidatePool& pool, const int* ids, const float* d, int k, CandidatePoolData& spare) {
#if LUMEK_ISA == 2
  if (pool.capacity <= kVectorPool) return pool_merge(pool, ids, d, k, spare);
#endif
  (void)spare;
  uint32_t entered = 0;
  for (int i = 0; i < k; ++i) {
    // What a full pool refuses, refused without a call (most candidates, on a long walk).
    if (pool.size == pool.capacity && !(d[i] < pool.data[static_cast<size_t>(pool.size) - 1].dist)) continue;
    entered |= pool_insert(pool, ids[i], d[i]) ? 1u << i : 0u;
  }
  return entered;
}

}  // namespace LUMEK_NS
}  // namespace lumek
