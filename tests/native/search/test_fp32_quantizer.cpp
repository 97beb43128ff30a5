// The float32 code store and its 16-lane distance.
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/simd/isa.h"

void fp32_probe_generic(bool ip, bool bytes, const float* query, const float* vecs, int dim, float* single, float* batch);
void fp32_probe_avx2(bool ip, bool bytes, const float* query, const float* vecs, int dim, float* single, float* batch);
void fp32_probe_avx512(bool ip, bool bytes, const float* query, const float* vecs, int dim, float* single, float* batch);

namespace {

// The stated order written out plainly: lane l sums elements l, l+16, ... with fused
// multiply-adds, then the lanes are halved upper-onto-lower.
float lane_reference(bool ip, const std::vector<float>& q, const std::vector<float>& x) {
  // Rounds the length up to whole groups of 16, so 17 becomes 32. The missing elements read as
  // zero on both sides and leave their lanes unchanged.
  const size_t padded = (q.size() + 15) / 16 * 16;
  float acc[16] = {};
  for (size_t j = 0; j < padded; ++j) {
    const float a = j < q.size() ? q[j] : 0.0f, b = j < x.size() ? x[j] : 0.0f;
    if (ip) {
      // A fused multiply-add rounds once. A separate multiply and add would round twice and could
      // differ in the last bit.
      acc[j % 16] = std::fma(a, b, acc[j % 16]);
    } else {
      const float d = a - b;
      acc[j % 16] = std::fma(d, d, acc[j % 16]);
    }
  }
  // Lanes 8-15 are added onto 0-7, then 4-7 onto 0-3, and so on until lane 0 holds the sum. Float
  // addition is not associative, so this order is part of the expected result.
  for (int w = 8; w >= 1; w /= 2)
    for (int l = 0; l < w; ++l) acc[l] += acc[l + w];
  return ip ? -acc[0] : acc[0];
}

using Probe = void (*)(bool, bool, const float*, const float*, int, float*, float*);

// The probe of every level this CPU runs.
std::vector<Probe> probes() {
  std::vector<Probe> out = {fp32_probe_generic};
  if (lumek::cpu_isa() >= lumek::Isa::AVX2) out.push_back(fp32_probe_avx2);
  if (lumek::cpu_isa() >= lumek::Isa::AVX512) out.push_back(fp32_probe_avx512);
  return out;
}

// Comparing bit patterns is stricter than comparing floats: 0.0 and -0.0 count as different.
uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Runs probe p on query q and the four rows in vecs, and checks the distances it gives one at a
// time and batched bit for bit against want(row).
template <class Want>
void check_probe(Probe p, bool ip, bool bytes, const std::vector<float>& q, const std::vector<float>& vecs, int dim, Want want) {
  const int order[4] = {2, 0, 3, 1};  // the ids the probe asks for
  float single[4], batch[7];
  p(ip, bytes, q.data(), vecs.data(), dim, single, batch);
  for (int t = 0; t < 4; ++t) {
    const std::vector<float> x(vecs.begin() + order[t] * dim, vecs.begin() + (order[t] + 1) * dim);
    const float w = want(x);
    CHECK_EQ(bits(single[t]), bits(w));
    CHECK_EQ(bits(batch[t]), bits(w));
    if (t > 0) CHECK_EQ(bits(batch[3 + t]), bits(w));
  }
}

}  // namespace

LUMEK_TEST(fp32_distance_keeps_the_lane_order_at_every_level_single_and_batched) {
  std::mt19937 rng(3);
  // Wide magnitudes make every change of summation order visible in the low bits.
  std::uniform_real_distribution<float> mant(-1.0f, 1.0f);
  std::uniform_int_distribution<int> expo(-12, 12);
  for (int dim : {1, 15, 16, 17, 33, 100, 784}) {
    for (int trial = 0; trial < 10; ++trial) {
      std::vector<float> q(dim), vecs(4 * static_cast<size_t>(dim));
      for (float& v : q) v = std::ldexp(mant(rng), expo(rng));
      for (float& v : vecs) v = std::ldexp(mant(rng), expo(rng));
      for (bool ip : {false, true}) {
        for (Probe p : probes())
          check_probe(p, ip, false, q, vecs, dim, [&](const std::vector<float>& x) { return lane_reference(ip, q, x); });
      }
    }
  }
}

LUMEK_TEST(byte_store_takes_byte_queries_in_exact_integers_and_others_as_floats) {
  // A byte-valued query against byte rows gets the exact squared distance rounded once, at
  // every level and batched or not: 4000 dimensions of far-apart bytes sum past 2^24, where
  // float sums would round. A query with one value that is not a byte (a half, -1 or 256), and
  // inner products, take the float lane order over the bytes instead.
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int dim : {1, 15, 16, 17, 100, 784, 4000}) {
    std::vector<float> q(dim), vecs(4 * static_cast<size_t>(dim));
    for (float& v : q) v = static_cast<float>(byte(rng) / 2);      // 0 .. 127
    for (float& v : vecs) v = static_cast<float>(128 + byte(rng) / 2);  // 128 .. 255
    for (const float odd : {-1.0f, 0.5f, 256.0f, 7.0f}) {
      std::vector<float> query = q;
      query[static_cast<size_t>(dim) / 2] = odd;  // 7: still a byte
      const bool is_byte = odd == 7.0f;
      for (bool ip : {false, true}) {
        // Inner products, and queries that are not bytes, sum in the float lane order; byte
        // queries under L2 get the exact integer distance rounded once.
        auto want = [&](const std::vector<float>& x) {
          if (ip || !is_byte) return lane_reference(ip, query, x);
          int64_t exact = 0;
          for (int k = 0; k < dim; ++k) {
            const int64_t d = static_cast<int64_t>(query[static_cast<size_t>(k)]) - static_cast<int64_t>(x[static_cast<size_t>(k)]);
            exact += d * d;
          }
          return static_cast<float>(exact);
        };
        for (Probe p : probes()) check_probe(p, ip, true, query, vecs, dim, want);
      }
    }
  }
}
