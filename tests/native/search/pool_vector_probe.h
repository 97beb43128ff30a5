// Test hook compiled once per instruction-set level: offers candidates (ids[i], dists[i]), i < k,
// to a pool one by one with the level's pool_insert, or all at once with pool_merge where the
// level has it (false where it does not). kept receives the merge's mask of kept candidates.
#pragma once

namespace lumek {
inline namespace LUMEK_NS {

inline bool pool_vector_probe(bool merge, searcher::LinearPool<float>& pool, const int* ids, const float* dists, int k,
                              uint32_t* kept) {
  if (!merge) {
    for (int i = 0; i < k; ++i) pool_insert(pool, ids[i], dists[i]);
    return true;
  }
#if LUMEK_ISA == 2
  CandidatePoolData spare(pool.data.size());
  *kept = pool_merge(pool, ids, dists, k, spare);
  return true;
#else
  (void)kept;
  return false;
#endif
}

}  // namespace LUMEK_NS
}  // namespace lumek
