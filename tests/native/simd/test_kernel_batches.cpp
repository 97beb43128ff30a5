/*
 * Checks batched distance kernels against simple references at each instruction-set level the CPU
 * can run. The float test fills a pool with random vectors, runs the gather and tile kernels, and
 * compares their results with the single-pair kernel of the same table. The byte test draws rows
 * by index and compares tiles with a plain 64-bit scalar loop. Both treat tile output as
 * row-major, with the result for query i and vector j at i * count + j.
 */
#include <cstring>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/simd/distance.h"

// The gathered and tiled kernels must return exactly what the single-pair kernel returns for
// every pair, at every level this CPU runs, for lengths with and without tails.
LUMEK_TEST(batch_kernels_match_single_pair_bit_for_bit) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  const int dims[] = {1, 3, 4, 7, 8, 12, 13, 16, 31, 33, 100, 784};
  const int counts[] = {1, 5, 8, 9, 13, 17};  // blocks of eight, four and single pairs
  for (lumek::Isa isa : {lumek::Isa::Generic, lumek::Isa::AVX2, lumek::Isa::AVX512}) {
    // Relies on the Isa values rising with capability. Without the skip, a kernel could execute
    // instructions this CPU lacks and crash the run.
    if (static_cast<int>(isa) > static_cast<int>(lumek::cpu_isa())) continue;
    const lumek::KernelTable& k = lumek::kernel_table(isa);
    for (int dim : dims) {
      for (int count : counts) {
        const int nq = 3;
        // Vectors at scattered, unaligned addresses.
        std::vector<float> pool(static_cast<size_t>(count + nq) * (dim + 3) + 7);
        for (float& x : pool) x = u(rng);
        std::vector<const float*> vec, qs;
        // Row order is reversed, so pointers descend through the pool and a kernel that assumed
        // contiguous ascending rows would read the wrong data.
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
            // Comparing bytes is stricter than ==: it tells 0.0f from -0.0f and allows no rounding
            // tolerance.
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

// Byte tiles at every level (the VNNI form where the CPU has it) against 64-bit sums: tails
// of every length, repeated and scattered rows, all-255 rows, and the longest exact vector.
LUMEK_TEST(byte_tile_kernels_are_exact) {
  std::mt19937 rng(5);
  auto check_level = [&](const lumek::KernelTable& k, int dim, int nq, int count, int rows, bool full) {
    const size_t stride = static_cast<size_t>(dim) + 3;  // rows not 64-byte aligned
    std::vector<uint8_t> codes(static_cast<size_t>(rows) * stride + 5);
    for (uint8_t& c : codes) c = full ? 255 : static_cast<uint8_t>(rng());
    std::vector<int32_t> bias(static_cast<size_t>(rows));
    // Random biases span -1000000 to 1000000. They are zero for full rows, where the longest dot
    // product is 2147450625, only 33022 below the int32 maximum.
    for (int32_t& b : bias) b = full ? 0 : static_cast<int32_t>(rng() % 2000001) - 1000000;
    std::vector<int> q_ids(static_cast<size_t>(nq)), v_ids(static_cast<size_t>(count));
    for (int& id : q_ids) id = static_cast<int>(rng() % static_cast<unsigned>(rows));
    // Ids are drawn with replacement, so 13 ids over 9 rows must repeat some, and a query may meet
    // its own row.
    for (int& id : v_ids) id = static_cast<int>(rng() % static_cast<unsigned>(rows));
    for (int scale : {-2, -1, 1}) {
      std::vector<float> out(static_cast<size_t>(nq) * count);
      k.byte_tile(codes.data(), stride, bias.data(), scale, q_ids.data(), nq, v_ids.data(), count, dim, out.data());
      for (int i = 0; i < nq; ++i)
        for (int j = 0; j < count; ++j) {
          const uint8_t* a = codes.data() + static_cast<size_t>(q_ids[i]) * stride;
          const uint8_t* b = codes.data() + static_cast<size_t>(v_ids[j]) * stride;
          int64_t dot = 0;
          for (int t = 0; t < dim; ++t) dot += static_cast<int64_t>(a[t]) * b[t];
          // The sum stays in 64 bits and is rounded to float once. At scale -2 the longest full
          // rows give -4294901250, which int32 cannot hold.
          const float ref = static_cast<float>(scale * dot + bias[q_ids[i]] + bias[v_ids[j]]);
          CHECK_EQ(out[static_cast<size_t>(i) * count + j], ref);
        }
    }
  };
  for (lumek::Isa isa : {lumek::Isa::Generic, lumek::Isa::AVX2, lumek::Isa::AVX512}) {
    if (static_cast<int>(isa) > static_cast<int>(lumek::cpu_isa())) continue;
    const lumek::KernelTable& k = lumek::kernel_table(isa);
    for (int dim : {1, 15, 16, 17, 63, 64, 65, 100, 784})
      for (int nq : {1, 2, 3})
        for (int count : {1, 5, 6, 7, 13}) check_level(k, dim, nq, count, 9, false);
    // Each dot product here is 784 * 65025 = 50979600, above 2^24, where float no longer holds
    // every integer.
    check_level(k, 784, 2, 7, 3, true);
    check_level(k, lumek::kByteTileMaxDim, 2, 1, 2, true);  // 33025 * 255 * 255 is just below 2^31
  }
}
