#include <cstring>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/quant/distance.h"

// The gathered and tiled kernels must return exactly what the single-pair kernel returns for
// every pair, at every level this CPU runs, for lengths with and without tails.
LUMEK_TEST(batch_kernels_match_single_pair_bit_for_bit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  const int dims[] = {1, 3, 4, 7, 8, 12, 13, 16, 31, 33, 100, 784};
  const int counts[] = {1, 5, 8, 9, 17};
  for (lumek::Isa isa : {lumek::Isa::Generic, lumek::Isa::AVX2, lumek::Isa::AVX512}) {
    if (static_cast<int>(isa) > static_cast<int>(lumek::cpu_isa())) continue;
    const lumek::KernelTable& k = lumek::kernel_table(isa);
    for (int dim : dims) {
      for (int count : counts) {
        const int nq = 3;
        // Vectors at scattered, unaligned addresses.
        std::vector<float> pool(static_cast<size_t>(count + nq) * (dim + 3) + 7);
        for (float& x : pool) x = u(rng);
        std::vector<const float*> vec, qs;
        for (int j = 0; j < count; ++j) vec.push_back(pool.data() + 1 + static_cast<size_t>(count - 1 - j) * (dim + 3));
        for (int i = 0; i < nq; ++i) qs.push_back(pool.data() + 2 + static_cast<size_t>(count + i) * (dim + 3));
        struct Pair {
          lumek::DistFn one;
          lumek::DistGatherFn gather;
          lumek::DistTileFn tile;
        };
        for (const Pair& p : {Pair{k.l2, k.l2_gather, k.l2_tile}, Pair{k.inv_ip, k.inv_ip_gather, k.inv_ip_tile}}) {
          std::vector<float> g(count), t(static_cast<size_t>(nq) * count);
          p.gather(qs[0], vec.data(), count, dim, g.data());
          p.tile(qs.data(), nq, vec.data(), count, dim, t.data());
          for (int j = 0; j < count; ++j) {
            const float ref0 = p.one(qs[0], vec[j], dim);
            CHECK_EQ(std::memcmp(&g[j], &ref0, sizeof(float)), 0);
            for (int i = 0; i < nq; ++i) {
              const float ref = p.one(qs[i], vec[j], dim);
              CHECK_EQ(std::memcmp(&t[static_cast<size_t>(i) * count + j], &ref, sizeof(float)), 0);
            }
          }
        }
      }
    }
  }
}

// Byte widening at every level: all 256 byte values, read unsigned and signed, at lengths with
// and without a vector tail and from unaligned addresses.
LUMEK_TEST(widen_kernels_match_the_casts) {
  std::vector<uint8_t> bytes(256 + 40);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 5);
  for (lumek::Isa isa : {lumek::Isa::Generic, lumek::Isa::AVX2, lumek::Isa::AVX512}) {
    if (static_cast<int>(isa) > static_cast<int>(lumek::cpu_isa())) continue;
    const lumek::KernelTable& k = lumek::kernel_table(isa);
    for (int offset : {0, 3}) {
      for (int n : {0, 1, 7, 8, 15, 16, 17, 33, 256}) {
        std::vector<float> u(n + 1, -7.0f), s(n + 1, -7.0f);
        k.widen_u8(bytes.data() + offset, u.data(), n);
        k.widen_i8(bytes.data() + offset, s.data(), n);
        for (int i = 0; i < n; ++i) {
          CHECK_EQ(u[i], static_cast<float>(bytes[offset + i]));
          CHECK_EQ(s[i], static_cast<float>(static_cast<int8_t>(bytes[offset + i])));
        }
        CHECK_EQ(u[n], -7.0f);  // nothing written past n
        CHECK_EQ(s[n], -7.0f);
      }
    }
  }
}
