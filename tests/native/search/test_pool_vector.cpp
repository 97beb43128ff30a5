// The walk's vector inserts into the candidate pool against the pool's own insert.
#include <cstdint>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/search/pool.h"
#include "lumek/simd/isa.h"

using lumek::searcher::LinearPool;

bool pool_vector_probe_generic(bool merge, LinearPool<float>& pool, const int* ids, const float* dists, int k, uint32_t* kept);
bool pool_vector_probe_avx2(bool merge, LinearPool<float>& pool, const int* ids, const float* dists, int k, uint32_t* kept);
bool pool_vector_probe_avx512(bool merge, LinearPool<float>& pool, const int* ids, const float* dists, int k, uint32_t* kept);

LUMEK_TEST(vector_pool_inserts_and_merges_leave_what_single_inserts_do) {
  // Pools of several capacities, part expanded, offered groups of up to 16 candidates whose
  // distances repeat (ties among them and with entries held): every level's vector insert, and
  // the merge of the whole group, must leave the entries (with their expanded marks), the size
  // and the cursor of inserts one by one, and the merge must name the candidates that stayed.
  using Probe = bool (*)(bool, LinearPool<float>&, const int*, const float*, int, uint32_t*);
  std::vector<Probe> probes = {pool_vector_probe_generic};
  if (lumek::cpu_isa() >= lumek::Isa::AVX2) probes.push_back(pool_vector_probe_avx2);
  if (lumek::cpu_isa() >= lumek::Isa::AVX512) probes.push_back(pool_vector_probe_avx512);
  std::mt19937 rng(17);
  int merged = 0;
  for (const int capacity : {1, 2, 7, 8, 9, 16, 31, 40, 64}) {
    for (int round = 0; round < 200; ++round) {
      LinearPool<float> start(1000, capacity, 10);
      std::uniform_int_distribution<int> value(0, 12), id(0, 999);
      const int held = std::uniform_int_distribution<int>(0, capacity + 3)(rng);
      for (int i = 0; i < held; ++i) start.insert(id(rng), static_cast<float>(value(rng)));
      const int pops = std::uniform_int_distribution<int>(0, start.size)(rng);
      for (int i = 0; i < pops && start.has_next(); ++i) start.pop();
      const int k = std::uniform_int_distribution<int>(1, 16)(rng);
      std::vector<int> ids(static_cast<size_t>(k));
      std::vector<float> dists(static_cast<size_t>(k));
      for (int i = 0; i < k; ++i) ids[static_cast<size_t>(i)] = 1000 + round * 16 + i, dists[static_cast<size_t>(i)] = static_cast<float>(value(rng));
      LinearPool<float> want(1000, capacity, 10);
      want.data = start.data, want.size = start.size, want.cur = start.cur;
      for (int i = 0; i < k; ++i) want.insert(ids[static_cast<size_t>(i)], dists[static_cast<size_t>(i)]);
      uint32_t stayed = 0;
      for (int i = 0; i < k; ++i)
        for (int e = 0; e < want.size; ++e) stayed |= want.id(e) == ids[static_cast<size_t>(i)] ? 1u << i : 0u;
      for (const Probe probe : probes)
        for (const bool merge : {false, true}) {
          LinearPool<float> got(1000, capacity, 10);
          got.data = start.data, got.size = start.size, got.cur = start.cur;
          uint32_t kept = 0;
          if (!probe(merge, got, ids.data(), dists.data(), k, &kept)) continue;
          merged += merge ? 1 : 0;
          CHECK_EQ(got.size, want.size);
          CHECK_EQ(got.cur, want.cur);
          for (int e = 0; e < want.size; ++e) {
            CHECK_EQ(got.data[static_cast<size_t>(e)].id, want.data[static_cast<size_t>(e)].id);
            CHECK_EQ(got.data[static_cast<size_t>(e)].dist, want.data[static_cast<size_t>(e)].dist);
          }
          if (merge) CHECK_EQ(kept, stayed);
        }
    }
  }
  // The merge ran where the CPU has it.
  CHECK(lumek::cpu_isa() < lumek::Isa::AVX512 || merged > 0);
}
