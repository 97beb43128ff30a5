// Exact re-ranking of candidate lists.
#include <vector>

#include "../harness.h"
#include "lumek/simd/distance.h"
#include "lumek/search/rerank.h"

using lumek::searcher::LPool;

namespace {

// One-dimensional base: vector v sits at position pos[v]; the query sits at 0.
std::vector<int> rerank_ids(const std::vector<int>& candidates, const std::vector<float>& pos, int k, int rerank_k) {
  LPool<float> pool(k);
  const float query = 0.0f;
  lumek::rerank(candidates.data(), &query, pos.data(), pool, k, rerank_k, 1, lumek::rerank_distance(lumek::L2));
  std::vector<int> out;
  for (int i = 0; i < pool.size; ++i) out.push_back(pool.data[i].id);
  return out;
}

}  // namespace

LUMEK_TEST(rerank_sorts_the_first_k_by_exact_distance_ties_by_id) {
  std::vector<float> pos = {5, 1, -1, 3, 2, 4};
  std::vector<int> cand = {0, 1, 2, 3, 4, 5};
  CHECK((rerank_ids(cand, pos, 6, 6) == std::vector<int>{1, 2, 4, 3, 5, 0}));
  CHECK((rerank_ids(cand, pos, 3, 0) == std::vector<int>{1, 2, 0}));
}

LUMEK_TEST(rerank_admits_only_strictly_closer_late_candidates) {
  // Candidates 0..49 at positions 10..59; candidate 40 is moved closer than the tenth best.
  std::vector<float> pos(60);
  for (int i = 0; i < 60; ++i) pos[i] = static_cast<float>(10 + i);
  std::vector<int> cand(50);
  for (int i = 0; i < 50; ++i) cand[i] = i;
  pos[40] = 14.5f;   // beats entries 5..9
  pos[41] = 18.0f;   // equal to the worst kept entry (id 8) once 40 is in: stays out
  std::vector<int> got = rerank_ids(cand, pos, 10, 50);
  CHECK((got == std::vector<int>{0, 1, 2, 3, 4, 40, 5, 6, 7, 8}));
  // With rerank_k at k nothing beyond the first k is looked at.
  CHECK((rerank_ids(cand, pos, 10, 10) == std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

LUMEK_TEST(rerank_stops_at_the_first_unfilled_slot) {
  std::vector<float> pos = {3, 2, 1, 0.5f};
  // Fewer than k candidates: the pool holds only the real ones.
  CHECK((rerank_ids({0, 1, -1, 3}, pos, 3, 4) == std::vector<int>{1, 0}));
  // A -1 after the first k ends the late candidates: node 3 behind it never enters.
  CHECK((rerank_ids({0, 1, 2, -1, 3}, pos, 2, 5) == std::vector<int>{2, 1}));
}

LUMEK_TEST(rerank_inner_product_prefers_the_largest_product) {
  std::vector<float> base = {1, 0, 0, 2, 3, 3};  // three 2-d vectors
  const float query[2] = {1, 1};
  std::vector<int> cand = {0, 1, 2};
  LPool<float> pool(2);
  lumek::rerank(cand.data(), query, base.data(), pool, 2, 3, 2, lumek::rerank_distance(lumek::IP));
  CHECK_EQ(pool.size, 2);
  CHECK_EQ(pool.data[0].id, 2);
  CHECK_EQ(pool.data[0].dist, -6.0f);
  CHECK_EQ(pool.data[1].id, 1);
}
