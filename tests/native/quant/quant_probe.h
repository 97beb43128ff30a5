// Test access to the scalar quantizers compiled at each instruction-set level: every level's
// translation unit fills one table of probes, so tests can compare levels with each other and
// with scalar references.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "lumek/simd/isa.h"

namespace quant_probe {

enum Kind { kSQ8 = 0, kSQ8S = 1, kSQ4 = 2 };

// Ids of a finished search pool as the quantizers read them: raw ids (bit 31 may carry the
// checked flag), `size` filled slots out of `capacity`.
struct FakePool {
  std::vector<int> raw;
  int size = 0;
  int capacity = 0;
  int id(int i) const { return raw[static_cast<size_t>(i)] & 0x7fffffff; }
};

// A quantizer trained on a base set, seen from outside.
struct Trained {
  int dim_align = 0;
  int64_t code_size = 0;
  bool store_aligned = false;             // code store is 2 MiB-aligned
  std::vector<uint8_t> codes;             // n * code_size bytes of the code store
  std::vector<uint8_t> store_tail;        // the store's bytes after the last code, to the 2 MiB boundary
  std::vector<uint8_t> query_code;        // the prepared query buffer (SQ8 symmetric and SQ4)
  std::vector<double> dist;               // distance from the query to every base vector
  std::vector<double> dist_batched;       // the same through distances<N> (empty if not offered)
  std::vector<float> upper, lower, span;  // SQ8: dim_align entries each; SQ4: one each
  float abs_max = 0;                      // SQ8 symmetric
  std::vector<int> reordered;             // reorder of `pool` with count ids (when a pool was given)
};

struct LevelOps {
  Trained (*train)(int kind, int metric, const float* base, int n, int dim, const float* query, const FakePool* pool,
                   int count);
  int (*l2sqr_sq4)(const uint8_t* a, const uint8_t* b, int d);
  void (*l2sqr_sq4_3)(const uint8_t* a, const uint8_t* const* bs, int d, int* out);  // three codes at once
  int (*sq8s_distance)(int metric, const int8_t* a, const int8_t* b, int dim_align);
  // divide: base rule sq8s_code(x / s); otherwise the query rule sq8s_code(x * s)
  void (*sq8s_encode)(bool divide, const float* x, int n, float s, int8_t* out);
  float (*sq8s_abs_max)(const float* x, int64_t n);
  // SQ4 walk distance for IP: minus the inner product of code values with the byte query
  // (even dimensions qe, odd ones qo), for one code and for three at once
  void (*ip_sq4_1)(const int8_t* qe, const int8_t* qo, const uint8_t* const* bs, int d, int* out);
  void (*ip_sq4_3)(const int8_t* qe, const int8_t* qo, const uint8_t* const* bs, int d, int* out);
  // fast-scan sums of one group of 16 codes
  void (*fastscan_group)(const uint8_t* codes, const uint8_t* table, int nsub, uint16_t* out);
};

// The probes of one level, or null when this CPU cannot run it.
const LevelOps* level_ops(lumek::Isa isa);
// The levels this CPU runs, portable first.
std::vector<lumek::Isa> levels();

// n x dim floats drawn uniformly from [lo, hi).
inline std::vector<float> random_matrix(int n, int dim, unsigned seed, float lo, float hi) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(lo, hi);
  std::vector<float> out(static_cast<size_t>(n) * static_cast<size_t>(dim));
  for (float& v : out) v = dist(gen);
  return out;
}

}  // namespace quant_probe
