/*
 * Checks the signed 8-bit scalar quantizer from its rounding rule up to complete distances. The
 * early tests pin down the scalar code function and the splitting of rows into blocks; later ones
 * use those results as the reference. Training runs through a probe that returns the stored codes,
 * the query code and the distances, and it is repeated for each instruction-set level the probe
 * lists. Expected values are therefore either written out by hand or recomputed with plain scalar
 * loops, and they must match exactly, without a tolerance.
 */
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/common/metric.h"
#include "lumek/quant/sq8s_encode.h"
#include "quant_probe.h"

using quant_probe::Trained;
using quant_probe::random_matrix;

namespace {

// Rows lie code_size bytes apart, which includes padding, so dim must not be used as the stride.
// The cast to int8_t restores the sign before widening: a stored byte of 129 reads as -127.
int code_at(const Trained& t, int i, int j) {
  return static_cast<int8_t>(t.codes[static_cast<size_t>(i) * t.code_size + j]);
}

}  // namespace

LUMEK_TEST(sq8s_code_rounds_half_away_from_zero_and_clamps) {
  struct Case {
    float w;
    int code;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The scale is 127, so 0.5 gives 63.5 and rounds away from zero to 64, while 0.25 gives 31.75
  // and rounds to 32. Values beyond 1 in magnitude clamp to 127 or -127; -128 is never expected.
  // NaN has a fixed code too, the lower bound.
  const Case cases[] = {{0.5f, 64},   {-0.5f, -64},  {1.0f, 127},      {-1.0f, -127}, {3.0f, 127}, {-7.0f, -127},
                        {nan, -127},  {0.0f, 0},     {1e-9f, 0},   {0.25f, 32}, {-0.25f, -32}};
  for (const Case& c : cases) CHECK_EQ(int{lumek::sq8s_code(c.w)}, c.code);
}

LUMEK_TEST(sq8s_blocks_of_256) {
  auto blocks = lumek::sq8s_blocks(1000);
  CHECK_EQ(blocks.size(), size_t{4});
  // Ranges are half open, so each end equals the next begin and the last block is cut short at
  // 1000, leaving 232 rows.
  const int begins[] = {0, 256, 512, 768}, ends[] = {256, 512, 768, 1000};
  for (int b = 0; b < 4; ++b) {
    CHECK_EQ(blocks[b].begin, begins[b]);
    CHECK_EQ(blocks[b].end, ends[b]);
  }
  // No rows means no blocks. An exact multiple must not add an empty block, and one row more opens
  // a block holding just that row.
  CHECK(lumek::sq8s_blocks(0).empty());
  CHECK_EQ(lumek::sq8s_blocks(256).size(), size_t{1});
  CHECK_EQ(lumek::sq8s_blocks(257).back().begin, 256);
  CHECK_EQ(lumek::sq8s_blocks(257).back().end, 257);
}

LUMEK_TEST(sq8s_pooled_encoding_codes_every_vector) {
  // 1000 vectors: four tasks of 256, 256, 256 and 232 vectors; every row must be coded.
  const int n = 1000, dim = 37;
  std::vector<float> base = random_matrix(n, dim, 5, -2.0f, 2.0f);
  // Row 777 falls in the block 768..1000, so the scale is right only if the maximum covers that
  // block and compares magnitudes.
  base[777 * dim + 5] = -9.0f;  // the absolute maximum, negative, inside the last block
  std::vector<float> query = random_matrix(1, dim, 6, -2.0f, 2.0f);
  for (lumek::Isa isa : quant_probe::levels()) {
    Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ8S, lumek::L2, base.data(), n, dim, query.data(), nullptr, 0);
    CHECK_EQ(t.abs_max, 9.0f);
    // 37 dimensions are padded up to the next multiple of 16, which is 48.
    CHECK_EQ(t.code_size, int64_t{48});
    CHECK(t.store_aligned);
    CHECK_EQ(code_at(t, 777, 5), -127);
    for (int i = 0; i < n; ++i) {
      // The expectation divides by the maximum. Multiplying by a rounded 1/9 could land on the
      // other side of a rounding boundary and give a neighbouring code.
      for (int j = 0; j < dim; ++j) CHECK_EQ(code_at(t, i, j), int{lumek::sq8s_code(base[i * dim + j] / 9.0f)});
      // Padding has to be zero in base and query alike, so that distances taken over the padded
      // length gain nothing from it.
      for (int j = dim; j < 48; ++j) CHECK_EQ(code_at(t, i, j), 0);
    }
    for (uint8_t b : t.store_tail) CHECK_EQ(int{b}, 0);
  }
}

LUMEK_TEST(sq8s_boundaries_of_base_and_query_codes) {
  // abs_max 0.5 makes both the base division and the query reciprocal (2) exact, so 0.25 sits
  // exactly on the 63.5 rounding boundary in both.
  const int dim = 6;
  std::vector<float> base = {0.5f, -0.5f, 0.25f, -0.25f, 0.0f, 0.1f};
  std::vector<float> query = {0.25f, -0.25f, 0.9f, -3.0f, 0.0f, std::numeric_limits<float>::quiet_NaN()};
  for (lumek::Isa isa : quant_probe::levels()) {
    Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ8S, lumek::L2, base.data(), 1, dim, query.data(), nullptr, 0);
    CHECK_EQ(t.abs_max, 0.5f);
    const int base_codes[] = {127, -127, 64, -64, 0, 25};
    // The query is scaled by 2: 0.9 becomes 1.8 and -3 becomes -6, and both clamp. Among the base
    // codes, 0.1 / 0.5 * 127 is 25.4, which rounds to 25.
    const int query_codes[] = {64, -64, 127, -127, 0, -127};
    for (int j = 0; j < dim; ++j) {
      CHECK_EQ(code_at(t, 0, j), base_codes[j]);
      CHECK_EQ(int{static_cast<int8_t>(t.query_code[j])}, query_codes[j]);
    }
    for (size_t j = dim; j < t.query_code.size(); ++j) CHECK_EQ(int{t.query_code[j]}, 0);
  }
}

// A zero maximum gets no special treatment: each base value becomes 0/0, a NaN, and so takes code
// -127. The query's reciprocal is infinite, so nonzero elements saturate by sign, even 1e-30, and
// zero times infinity is again NaN and gives -127.
LUMEK_TEST(sq8s_all_zero_base) {
  const int n = 3, dim = 4;
  std::vector<float> base(n * dim, 0.0f);
  std::vector<float> query = {1.0f, 0.0f, -1.0f, 1e-30f};
  for (lumek::Isa isa : quant_probe::levels()) {
    Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ8S, lumek::IP, base.data(), n, dim, query.data(), nullptr, 0);
    CHECK_EQ(t.abs_max, 0.0f);
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < dim; ++j) CHECK_EQ(code_at(t, i, j), -127);
    const int query_codes[] = {127, -127, -127, 127};
    for (int j = 0; j < dim; ++j) CHECK_EQ(int{static_cast<int8_t>(t.query_code[j])}, query_codes[j]);
    // -(127 * -127 + -127 * -127 + -127 * -127 + 127 * -127)
    CHECK_EQ(t.dist[0], 0.0);
  }
}

LUMEK_TEST(sq8s_distance_is_the_exact_integer_sum_on_every_level) {
  std::mt19937 gen(99);
  std::uniform_int_distribution<int> byte(-127, 127);
  // The lengths are all multiples of 16, as padded codes are. At 4096 the extreme trial sums 4096
  // * 254 * 254 = 264257536 for L2, which still fits a 32-bit int.
  for (int dim_align : {16, 32, 48, 64, 80, 784, 4096}) {
    std::vector<int8_t> a(dim_align), b(dim_align);
    for (int trial = 0; trial < 3; ++trial) {
      for (int j = 0; j < dim_align; ++j) {
        // trial 1: the extremes everywhere, the largest possible terms
        a[j] = static_cast<int8_t>(trial == 1 ? 127 : byte(gen));
        b[j] = static_cast<int8_t>(trial == 1 ? -127 : byte(gen));
      }
      long long l2 = 0, ip = 0;
      for (int j = 0; j < dim_align; ++j) {
        l2 += (a[j] - b[j]) * (a[j] - b[j]);
        ip += a[j] * b[j];
      }
      for (lumek::Isa isa : quant_probe::levels()) {
        auto* ops = quant_probe::level_ops(isa);
        CHECK_EQ(ops->sq8s_distance(lumek::L2, a.data(), b.data(), dim_align), static_cast<int>(l2));
        // The inner product is negated so that, as with L2, a smaller value means a closer vector.
        CHECK_EQ(ops->sq8s_distance(lumek::IP, a.data(), b.data(), dim_align), static_cast<int>(-ip));
      }
    }
  }
}

LUMEK_TEST(sq8s_vector_encoding_agrees_with_the_scalar_rule_on_every_level) {
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> value(-1.5f, 1.5f);
  // With k from -127 to 126 the scaled ties run from -126.5 to 126.5, so they test rounding
  // without reaching the clamp.
  std::uniform_int_distribution<int> tie(-127, 126);
  for (bool divide : {false, true}) {
    // 2 and 0.5 are exact reciprocals, so both rules meet the same boundaries
    const float s = divide ? 0.5f : 2.0f;
    for (int n : {1, 5, 16, 17, 47, 100, 784}) {
      std::vector<float> x(n);
      for (int j = 0; j < n; ++j) {
        // every third value scales to about k + 0.5, where the product often rounds onto the tie
        x[j] = j % 3 == 0 ? (2.0f * tie(gen) + 1.0f) / 254.0f / 2.0f : value(gen);
        // NaNs go in after the other values and may replace a tie. From length 16 on, each input
        // holds at least one, so the vector code must map NaN to -127 as the scalar rule does.
        if (j % 11 == 5) x[j] = std::numeric_limits<float>::quiet_NaN();
      }
      for (lumek::Isa isa : quant_probe::levels()) {
        std::vector<int8_t> out(n, 99);
        quant_probe::level_ops(isa)->sq8s_encode(divide, x.data(), n, s, out.data());
        // The reference must use the same operation as the encoder, division for base values and
        // multiplication for the query, because the two can round differently.
        for (int j = 0; j < n; ++j) CHECK_EQ(int{out[j]}, int{lumek::sq8s_code(divide ? x[j] / s : x[j] * s)});
      }
    }
  }
}

LUMEK_TEST(sq8s_abs_max_on_every_level) {
  std::mt19937 gen(23);
  std::uniform_real_distribution<float> value(-3.0f, 3.0f);
  // Sizes 31, 32 and 33 sit around a multiple of 32, where a vector loop hands over to its tail.
  // An empty input must give 0.
  for (int n : {0, 5, 31, 32, 33, 1000}) {
    std::vector<float> x(n);
    for (float& v : x) v = value(gen);
    float expect = 0.0f;
    if (n > 0) {
      x[n - 1] = -7.5f;  // the largest magnitude is negative and in the tail
      // NaN has to be skipped: it must neither become the result nor discard the maximum found so
      // far.
      if (n > 3) x[2] = std::numeric_limits<float>::quiet_NaN();
      expect = 7.5f;
    }
    for (lumek::Isa isa : quant_probe::levels()) CHECK_EQ(quant_probe::level_ops(isa)->sq8s_abs_max(x.data(), n), expect);
  }
}

LUMEK_TEST(sq8s_distance_through_the_quantizer_matches_codes) {
  const int n = 43, dim = 100;  // batches of four and one of three
  std::vector<float> base = random_matrix(n, dim, 21, -1.0f, 1.0f);
  // The query range is wider than the base range, so some query elements can exceed the trained
  // maximum and clamp.
  std::vector<float> query = random_matrix(1, dim, 22, -1.2f, 1.2f);
  for (int metric : {lumek::L2, lumek::IP}) {
    for (lumek::Isa isa : quant_probe::levels()) {
      Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ8S, metric, base.data(), n, dim, query.data(), nullptr, 0);
      for (int u = 0; u < n; ++u) {
        long long s = 0;
        // Summing only the real dimensions is enough, since the padding codes are zero on both
        // sides and add nothing.
        for (int j = 0; j < dim; ++j) {
          const int a = static_cast<int8_t>(t.query_code[j]), b = code_at(t, u, j);
          s += metric == lumek::L2 ? (a - b) * (a - b) : a * b;
        }
        CHECK_EQ(t.dist[u], static_cast<double>(metric == lumek::L2 ? s : -s));
        // Batched and single distances must be identical for every row, including the last three,
        // which do not fill a batch of four.
        CHECK_EQ(t.dist_batched[u], t.dist[u]);
      }
    }
  }
}
