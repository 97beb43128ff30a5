/*
 * Checks 8-bit scalar quantization, where each dimension has its own range, by training small
 * matrices on the levels that quant_probe::levels() lists. Codes and ranges are compared with
 * planted extremes, and distances with a double reference rebuilt from the returned codes and
 * range. Distances must also agree bit for bit between levels and between single and batched
 * calls. The last test covers the reorder step that copies pool ids without ranking them, for two
 * code kinds.
 */
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/common/metric.h"
#include "quant_probe.h"

using quant_probe::FakePool;
using quant_probe::Trained;
using quant_probe::random_matrix;

namespace {

// The SQ8 distance computed in double from the stored range and codes.
double reference_distance(const Trained& t, int metric, const float* q, int u, int dim) {
  double s = 0;
  for (int j = 0; j < dim; ++j) {
    // Adding 0.5 takes the middle of the code's cell, since encoding truncates. The row stride is
    // code_size, the padded width, while the loop covers only the real dimensions.
    const double c = t.codes[static_cast<size_t>(u) * t.code_size + j] + 0.5;
    if (metric == lumek::L2) {
      // Both sides are scaled by 255 to avoid a division, so this is 255 times the difference
      // between the query and the decoded value. The L2 result is thus 255 * 255 times the squared
      // distance, and the inner product below 255 times its true size.
      const double d = (q[j] - double{t.lower[j]}) * 255.0 - c * t.span[j];
      s += d * d;
    } else {
      s += q[j] * (c * t.span[j] + 255.0 * t.lower[j]);
    }
  }
  return metric == lumek::L2 ? s : -s;
}

}  // namespace

LUMEK_TEST(sq8_codes_range_and_padding_at_dim_100) {
  const int n = 50, dim = 100;
  std::vector<float> base = random_matrix(n, dim, 7, -3.0f, 5.0f);
  for (int i = 0; i < n; ++i) base[i * dim + 3] = 2.5f;  // a constant dimension
  base[4 * dim + 10] = -40.0f;                           // minimum of dimension 10
  base[9 * dim + 10] = 60.0f;                            // maximum of dimension 10
  // With the range -40 to 60, the value gives (10 + 40) / 100 * 255 = 127.5.
  base[0 * dim + 10] = 10.0f;                            // exactly half way: 127.5 truncates to 127
  std::vector<float> query = random_matrix(1, dim, 8, -3.0f, 5.0f);
  for (lumek::Isa isa : quant_probe::levels()) {
    Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ8, lumek::L2, base.data(), n, dim, query.data(), nullptr, 0);
    // The width rounds up from 100 to 112, with one byte per dimension.
    CHECK_EQ(t.dim_align, 112);
    CHECK_EQ(t.code_size, int64_t{112});
    CHECK(t.store_aligned);
    auto code = [&](int i, int j) { return int{t.codes[static_cast<size_t>(i) * 112 + j]}; };
    CHECK_EQ(t.span[3], 0.0f);
    // A constant value equals both ends of its range, and the upper end wins, giving 255. The
    // choice does not affect distances, because the code is multiplied by a zero span.
    for (int i = 0; i < n; ++i) CHECK_EQ(code(i, 3), 255);
    CHECK_EQ(t.lower[10], -40.0f);
    CHECK_EQ(t.upper[10], 60.0f);
    CHECK_EQ(code(4, 10), 0);
    CHECK_EQ(code(9, 10), 255);
    CHECK_EQ(code(0, 10), 127);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < dim; ++j) {
        if (base[i * dim + j] == t.upper[j]) CHECK_EQ(code(i, j), 255);
        // Dimension 3 is left out because there the lower bound is also the upper one, which codes
        // as 255.
        if (base[i * dim + j] == t.lower[j] && j != 3) CHECK_EQ(code(i, j), 0);
        CHECK(t.lower[j] <= base[i * dim + j] && base[i * dim + j] <= t.upper[j]);
      }
      for (int j = dim; j < 112; ++j) CHECK_EQ(code(i, j), 0);
    }
    // Padding gets a zero range instead of the infinities an untrained dimension starts with,
    // which would spoil a distance sum.
    for (int j = dim; j < 112; ++j) CHECK(t.upper[j] == 0.0f && t.lower[j] == 0.0f && t.span[j] == 0.0f);
    for (uint8_t b : t.store_tail) CHECK_EQ(int{b}, 0);
  }
}

LUMEK_TEST(sq8_distance_matches_formula_and_is_bitwise_equal_on_every_level) {
  for (int dim : {16, 17, 100, 784}) {
    const int n = 62 + dim % 2;  // batches of four, then one of two or three
    std::vector<float> base = random_matrix(n, dim, 11 + dim, -3.0f, 5.0f);
    for (int i = 0; i < n; ++i) base[i * dim] = -1.25f;  // a constant dimension
    // The query range is wider than the base range, so values outside the trained bounds are
    // covered too; the formula does not clamp them.
    std::vector<float> query = random_matrix(1, dim, 12 + dim, -4.0f, 6.0f);
    for (int metric : {lumek::L2, lumek::IP}) {
      std::vector<double> first;
      for (lumek::Isa isa : quant_probe::levels()) {
        Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ8, metric, base.data(), n, dim, query.data(), nullptr, 0);
        for (int u = 0; u < n; ++u) {
          const double ref = reference_distance(t, metric, query.data(), u, dim);
          // The added 1e3 gives an absolute allowance of 0.01 near zero, where inner product terms
          // of opposite sign can cancel and a purely relative bound would be too strict.
          CHECK(std::fabs(t.dist[u] - ref) <= 1e-5 * (std::fabs(ref) + 1e3));
        }
        if (first.empty()) first = t.dist;
        CHECK_EQ(t.dist_batched.size(), t.dist.size());
        for (int u = 0; u < n; ++u) {
          // Comparing bytes is stricter than ==, since it also tells 0.0 from -0.0. Levels must
          // therefore round and add in ways that end in the same bits, whatever their vector
          // width.
          CHECK(std::memcmp(&first[u], &t.dist[u], sizeof(double)) == 0);
          CHECK(std::memcmp(&first[u], &t.dist_batched[u], sizeof(double)) == 0);
        }
      }
    }
  }
}

LUMEK_TEST(sq8_constant_dimension_contributes_its_offset_to_the_query) {
  // Two dimensions, both constant: the distances are exactly the stated closed forms.
  const int n = 3, dim = 2;
  std::vector<float> base = {1.0f, -2.0f, 1.0f, -2.0f, 1.0f, -2.0f};
  std::vector<float> query = {3.0f, 0.5f};
  for (lumek::Isa isa : quant_probe::levels()) {
    auto* ops = quant_probe::level_ops(isa);
    Trained l2 = ops->train(quant_probe::kSQ8, lumek::L2, base.data(), n, dim, query.data(), nullptr, 0);
    Trained ip = ops->train(quant_probe::kSQ8, lumek::IP, base.data(), n, dim, query.data(), nullptr, 0);
    // The offsets are 2 * 255 = 510 and 2.5 * 255 = 637.5, so the squares sum to 666506.25. The
    // inner product is -(765 - 255) = -510. These values are exact in floating point, which allows
    // equality checks.
    const double l2_ref = (2.0 * 255) * (2.0 * 255) + (2.5 * 255) * (2.5 * 255);
    const double ip_ref = -(3.0 * 255 * 1.0 + 0.5 * 255 * -2.0);
    for (int u = 0; u < n; ++u) {
      CHECK_EQ(l2.dist[u], l2_ref);
      CHECK_EQ(ip.dist[u], ip_ref);
    }
  }
}

// With no rows, the base pointer may be null and training still has to return a range.
LUMEK_TEST(sq8_empty_base_keeps_untrained_range) {
  const float query[16] = {};
  for (lumek::Isa isa : quant_probe::levels()) {
    Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ8, lumek::L2, nullptr, 0, 5, query, nullptr, 0);
    CHECK(t.codes.empty());
    const float inf = std::numeric_limits<float>::infinity();
    // The bounds keep their starting values, from which any first finite row would replace both,
    // and the span is their difference, -inf - inf = -inf.
    for (int j = 0; j < 5; ++j) CHECK(t.upper[j] == -inf && t.lower[j] == inf && t.span[j] == -inf);
    for (int j = 5; j < 16; ++j) CHECK(t.upper[j] == 0.0f && t.span[j] == 0.0f);
  }
}

LUMEK_TEST(copying_reorder_writes_pool_ids_and_pads_unfilled_slots) {
  const int n = 8, dim = 16;
  std::vector<float> base = random_matrix(n, dim, 3, -3.0f, 5.0f);
  FakePool pool;
  // Two of the three ids carry the top bit as a flag, and the output must hold them without it.
  // The zeros after the third entry are unfilled slots, not node 0.
  pool.raw = {5 | static_cast<int>(0x80000000u), 2, 7 | static_cast<int>(0x80000000u), 0, 0, 0};
  pool.size = 3;
  pool.capacity = 6;
  for (lumek::Isa isa : quant_probe::levels()) {
    for (int kind : {quant_probe::kSQ8, quant_probe::kSQ8S}) {
      Trained t = quant_probe::level_ops(isa)->train(kind, lumek::L2, base.data(), n, dim, base.data(), &pool, 6);
      // The result keeps pool order 5, 2, 7 whatever the distances are, and -1 fills the rest up
      // to the requested six.
      CHECK(t.reordered == (std::vector<int>{5, 2, 7, -1, -1, -1}));
      Trained two = quant_probe::level_ops(isa)->train(kind, lumek::L2, base.data(), n, dim, base.data(), &pool, 2);
      CHECK(two.reordered == (std::vector<int>{5, 2}));
    }
  }
}
