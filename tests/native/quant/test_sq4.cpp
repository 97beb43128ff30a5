/*
 * Checks 4-bit scalar quantization on the instruction levels that quant_probe::levels() lists,
 * against plain integer and double references. Kernel tests hand packed codes straight to the
 * l2sqr_sq4 and ip_sq4 functions. The others pass floats to train and inspect the returned range,
 * codes, distances and reordered ids. Both kinds read codes through one nibble helper, so its byte
 * order is the layout that training and kernels must share. Reorder tests also pass a FakePool,
 * which stands for the candidates a walk leaves behind.
 */
#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/common/metric.h"
#include "lumek/quant/sq8s_encode.h"
#include "quant_probe.h"

using quant_probe::FakePool;
using quant_probe::Trained;
using quant_probe::random_matrix;

namespace {

// Two dimensions share a byte, the even one in the low half. The offset is in bytes and j in
// dimensions: offset 3 * 64 with j = 7 reads the high half of byte 195.
int nibble(const std::vector<uint8_t>& code, size_t offset, int j) {
  const uint8_t b = code[offset + j / 2];
  return j % 2 == 0 ? (b & 0x0F) : (b >> 4);
}

// Here d counts nibbles, so both codes need at least d / 2 bytes. Padding is included when the
// caller passes the padded width.
long long reference_l2(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int d) {
  long long s = 0;
  for (int j = 0; j < d; ++j) {
    const int x = nibble(a, 0, j) - nibble(b, 0, j);
    s += x * x;
  }
  return s;
}

}  // namespace

// Kernel results must equal the integer reference exactly, with no tolerance, so a single lost
// carry or skipped step fails.
LUMEK_TEST(l2sqr_sq4_is_exact_for_every_dimension_on_every_level) {
  std::mt19937 gen(4);
  std::uniform_int_distribution<int> byte(0, 255);
  // 64 (a half step), 1152 (the largest a 16-bit accumulator holds), 2048 and 8192 (far beyond).
  for (int d : {64, 128, 192, 1152, 1216, 2048, 8192}) {
    // All-0 against all-15 codes give the largest term, 15 * 15 = 225, in every dimension. At d =
    // 8192 the sum is 1843200, far more than 16 bits hold, so partial sums must be widened on the
    // way.
    std::vector<uint8_t> zeros(d / 2, 0x00), fifteens(d / 2, 0xFF), mixed(d / 2), other(d / 2);
    for (int j = 0; j < d / 2; ++j) {
      mixed[j] = static_cast<uint8_t>(byte(gen));
      other[j] = static_cast<uint8_t>(byte(gen));
    }
    for (lumek::Isa isa : quant_probe::levels()) {
      auto* ops = quant_probe::level_ops(isa);
      CHECK_EQ(ops->l2sqr_sq4(zeros.data(), fifteens.data(), d), 225 * d);
      // The swapped order matters because a saturating unsigned subtraction taken one way only
      // would give 0 for one of the two.
      CHECK_EQ(ops->l2sqr_sq4(fifteens.data(), zeros.data(), d), 225 * d);
      CHECK_EQ(ops->l2sqr_sq4(mixed.data(), mixed.data(), d), 0);
      CHECK_EQ(static_cast<long long>(ops->l2sqr_sq4(mixed.data(), other.data(), d)), reference_l2(mixed, other, d));
      // Three codes side by side give each one's own sum.
      const uint8_t* three[] = {fifteens.data(), other.data(), zeros.data()};
      int out[3];
      // The three codes have different expected sums, so results written to the wrong slot show
      // up. With zeros as the query, the middle one is the sum of the squared nibbles of other.
      ops->l2sqr_sq4_3(zeros.data(), three, d, out);
      CHECK_EQ(out[0], 225 * d);
      CHECK_EQ(static_cast<long long>(out[1]), reference_l2(zeros, other, d));
      CHECK_EQ(out[2], 0);
    }
  }
  for (lumek::Isa isa : quant_probe::levels()) {
    // Only the first byte is 0xFF and the rest are zero. Comparing any with any + 1 would
    // therefore add 2 * 225 = 450 from the first byte alone, so a result of 0 shows that a zero or
    // negative width adds no terms.
    const uint8_t any[32] = {0xFF};
    CHECK_EQ(quant_probe::level_ops(isa)->l2sqr_sq4(any, any + 1, 0), 0);
    CHECK_EQ(quant_probe::level_ops(isa)->l2sqr_sq4(any, any + 1, -64), 0);
  }
}

// Unpadded dimension 100 leaves 28 padding nibbles, and the planted values below pin both ends of
// the range, the rounding and the nibble order.
LUMEK_TEST(sq4_codes_layout_range_and_padding_at_dim_100) {
  const int n = 30, dim = 100;
  std::vector<float> base = random_matrix(n, dim, 8, -2.0f, 2.0f);
  base[3 * dim + 7] = -5.0f;  // global minimum, odd dimension: high nibble
  base[4 * dim + 8] = 11.0f;  // global maximum, even dimension: low nibble
  base[5 * dim + 0] = 3.0f;   // (3 + 5) / 16 = 0.5: code 8
  base[5 * dim + 1] = 10.99f; // above 0.999 of the range: 15
  std::vector<float> query = random_matrix(1, dim, 9, -2.0f, 2.0f);
  query[0] = 40.0f;   // above the range: 15
  query[1] = -40.0f;  // below the range: 0
  query[2] = 3.0f;    // 8
  for (lumek::Isa isa : quant_probe::levels()) {
    Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ4, lumek::L2, base.data(), n, dim, query.data(), nullptr, 0);
    // Widths round up to a multiple of 128 dimensions, so 100 becomes 128 nibbles, which is 64
    // bytes per code.
    CHECK_EQ(t.dim_align, 128);
    CHECK_EQ(t.code_size, int64_t{64});
    CHECK(t.store_aligned);
    // The extremes were planted in dimensions 7 and 8, yet they appear at index 0: one range
    // serves all dimensions.
    CHECK_EQ(t.lower[0], -5.0f);
    CHECK_EQ(t.upper[0], 11.0f);
    CHECK_EQ(t.span[0], 16.0f);
    CHECK_EQ(nibble(t.codes, 3 * 64, 7), 0);
    CHECK_EQ(nibble(t.codes, 4 * 64, 8), 15);
    CHECK_EQ(nibble(t.codes, 5 * 64, 0), 8);
    CHECK_EQ(nibble(t.codes, 5 * 64, 1), 15);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < dim; ++j) {
        // The value is truncated to a step of one sixteenth of the range. The maximum gives tq =
        // 1, which would become 16 and not fit a nibble, hence the cut to 15 above 0.999. The
        // planted 10.99 gives 15.99 / 16 = 0.999375 and takes that branch.
        const float tq = (base[i * dim + j] + 5.0f) / 16.0f;
        const int expect = static_cast<double>(tq) > 0.999 ? 15 : static_cast<int>(tq * 16.0f);
        CHECK_EQ(nibble(t.codes, static_cast<size_t>(i) * 64, j), expect);
      }
      for (int j = dim; j < 128; ++j) CHECK_EQ(nibble(t.codes, static_cast<size_t>(i) * 64, j), 0);
    }
    CHECK_EQ(nibble(t.query_code, 0, 0), 15);
    CHECK_EQ(nibble(t.query_code, 0, 1), 0);
    CHECK_EQ(nibble(t.query_code, 0, 2), 8);
    // Base and query padding are both zero, so the padded dimensions add nothing to an L2
    // distance.
    for (int j = dim; j < 128; ++j) CHECK_EQ(nibble(t.query_code, 0, j), 0);
    for (uint8_t b : t.store_tail) CHECK_EQ(int{b}, 0);
    // The walk's distance is the code distance, alone or four at a time.
    CHECK(t.dist_batched == t.dist);
    // The reference runs over the padded 128 dimensions, as the padding adds only zeros.
    for (int u = 0; u < n; ++u) {
      std::vector<uint8_t> code(t.codes.begin() + u * 64, t.codes.begin() + (u + 1) * 64);
      CHECK_EQ(t.dist[u], static_cast<double>(reference_l2(t.query_code, code, 128)));
    }
  }
}

// With a zero span, a plain division would be 0 / 0 for the base values, so this case needs a
// defined result of its own.
LUMEK_TEST(sq4_constant_base_codes_zero_and_splits_query_at_the_constant) {
  const int n = 4, dim = 3;
  std::vector<float> base(n * dim, 2.0f);
  std::vector<float> query = {2.5f, 2.0f, 1.0f};
  for (lumek::Isa isa : quant_probe::levels()) {
    Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ4, lumek::L2, base.data(), n, dim, query.data(), nullptr, 0);
    CHECK_EQ(t.span[0], 0.0f);
    for (uint8_t b : t.codes) CHECK_EQ(int{b}, 0);
    // A query value above the constant takes the top code, while one equal to it or below takes 0.
    // Only the first dimension differs from the base codes, so every distance is 15 * 15 = 225.
    CHECK_EQ(nibble(t.query_code, 0, 0), 15);
    CHECK_EQ(nibble(t.query_code, 0, 1), 0);
    CHECK_EQ(nibble(t.query_code, 0, 2), 0);
    for (int u = 0; u < n; ++u) CHECK_EQ(t.dist[u], 225.0);
  }
}

LUMEK_TEST(sq4_reorder_sorts_filled_slots_by_exact_distance_and_pads) {
  // Base vectors on a line: the exact L2 distance from the query 0 is x^2, the negated inner
  // product with the query 1 is -x. Vectors 2 and 5 are equal, so they tie.
  const int dim = 1;
  // Vector 4 is nearest to the query 0 but is not put in the pool, so it must not appear in any
  // result. Under L2, vectors 3 and 6 tie as well, both at 9.
  std::vector<float> base = {4.0f, -1.0f, 2.0f, 3.0f, 0.5f, 2.0f, -3.0f};
  const int n = static_cast<int>(base.size());
  FakePool pool;
  // The top bit marks an expanded entry and makes the stored int negative. It has to be stripped
  // before the id can index a base vector.
  const int checked = static_cast<int>(0x80000000u);
  // Pool order as a coarse walk could leave it, some entries flagged as expanded; the last two
  // slots were never filled (they read as 0).
  pool.raw = {3 | checked, 5, 0 | checked, 2, 1 | checked, 6, 0, 0};
  // Only the first six slots count. The zeros after them would otherwise pass for the valid id 0,
  // which is already in the pool.
  pool.size = 6;
  pool.capacity = 8;
  const float at_zero[] = {0.0f}, at_one[] = {1.0f};
  for (lumek::Isa isa : quant_probe::levels()) {
    auto* ops = quant_probe::level_ops(isa);
    Trained l2 = ops->train(quant_probe::kSQ4, lumek::L2, base.data(), n, dim, at_zero, &pool, 8);
    // The squared distances are 1, 4, 4, 9, 9 and 16. The pool holds 5 before 2, so the expected
    // 2, 5 shows that ties go to the smaller id and not to pool order. The two unfilled slots
    // become -1.
    CHECK(l2.reordered == (std::vector<int>{1, 2, 5, 3, 6, 0, -1, -1}));
    Trained ip = ops->train(quant_probe::kSQ4, lumek::IP, base.data(), n, dim, at_one, &pool, 8);
    // The negated products are -4, -3, -2, -2, 1 and 3, so the largest value comes first and
    // vector 6, at -3, last.
    CHECK(ip.reordered == (std::vector<int>{0, 3, 2, 5, 1, 6, -1, -1}));
    // Fewer ids than filled slots: the best ones, still nearest first.
    Trained top3 = ops->train(quant_probe::kSQ4, lumek::L2, base.data(), n, dim, at_zero, &pool, 3);
    CHECK(top3.reordered == (std::vector<int>{1, 2, 5}));
    Trained top2 = ops->train(quant_probe::kSQ4, lumek::IP, base.data(), n, dim, at_one, &pool, 2);
    CHECK(top2.reordered == (std::vector<int>{0, 3}));
  }
}

// The pool order is random, so ids merely copied from the pool would not pass; the result must be
// re-ranked with the original floats.
LUMEK_TEST(sq4_reorder_keeps_the_exact_best_of_a_random_pool) {
  const int n = 500, dim = 100;
  std::vector<float> base = random_matrix(n, dim, 31, -1.0f, 1.0f);
  std::vector<float> query = random_matrix(1, dim, 32, -1.0f, 1.0f);
  std::vector<int> ids(n);
  std::iota(ids.begin(), ids.end(), 0);
  std::shuffle(ids.begin(), ids.end(), std::mt19937(33));
  FakePool pool;
  // These ids carry no flag bit, so the reference below can use raw entries directly as row
  // numbers.
  pool.raw.assign(ids.begin(), ids.begin() + 64);
  pool.size = pool.capacity = 64;
  for (int metric : {lumek::L2, lumek::IP}) {
    std::vector<std::pair<double, int>> exact;
    for (int s = 0; s < 64; ++s) {
      const int id = pool.raw[s];
      double d = 0;
      for (int j = 0; j < dim; ++j) {
        const double x = base[id * dim + j], q = query[j];
        d += metric == lumek::L2 ? (x - q) * (x - q) : -x * q;
      }
      // Sorting pairs orders by distance first and by id on a tie, the same rule the reorder
      // follows.
      exact.push_back({d, id});
    }
    std::sort(exact.begin(), exact.end());
    for (lumek::Isa isa : quant_probe::levels()) {
      // A count of 10 must give the first ten of the full ranking, not the first ten pool entries
      // sorted.
      for (int count : {64, 10}) {
        Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ4, metric, base.data(), n, dim, query.data(), &pool, count);
        for (int i = 0; i < count; ++i) CHECK_EQ(t.reordered[i], exact[i].second);
      }
    }
  }
}

namespace {

// The query is split by parity: byte j / 2 of the code pairs its low nibble with qe[j / 2] and its
// high nibble with qo[j / 2]. For a byte 0x21 with qe 3 and qo 5 the sum is 1 * 3 + 2 * 5 = 13,
// returned as -13 so that smaller means nearer.
long long reference_ip(const std::vector<int8_t>& qe, const std::vector<int8_t>& qo, const std::vector<uint8_t>& b,
                       int d) {
  long long s = 0;
  for (int j = 0; j < d; ++j) s += static_cast<long long>(nibble(b, 0, j)) * (j % 2 == 0 ? qe[j / 2] : qo[j / 2]);
  return -s;
}

}  // namespace

LUMEK_TEST(ip_sq4_is_the_exact_negated_code_product_on_every_level) {
  std::mt19937 gen(12);
  // Query bytes are drawn from the symmetric range -127 to 127, so -128 does not occur in this
  // test.
  std::uniform_int_distribution<int> byte(0, 255), signed_byte(-127, 127);
  // One 64-byte step, odd step counts, and widths far past any 16-bit lane limit.
  for (int d : {128, 256, 384, 1152, 2048, 8192, 65536}) {
    const int h = d / 2;
    std::vector<uint8_t> fifteens(h, 0xFF), mixed(h);
    std::vector<int8_t> qe(h), qo(h), top(h, 127), bottom(h, -127);
    for (int j = 0; j < h; ++j) {
      mixed[j] = static_cast<uint8_t>(byte(gen));
      qe[j] = static_cast<int8_t>(signed_byte(gen));
      qo[j] = static_cast<int8_t>(signed_byte(gen));
    }
    for (lumek::Isa isa : quant_probe::levels()) {
      auto* ops = quant_probe::level_ops(isa);
      int out[3];
      const uint8_t* one[] = {mixed.data()};
      ops->ip_sq4_1(qe.data(), qo.data(), one, d, out);
      CHECK_EQ(static_cast<long long>(out[0]), reference_ip(qe, qo, mixed, d));
      // The largest terms of either sign.
      const uint8_t* three[] = {fifteens.data(), mixed.data(), fifteens.data()};
      ops->ip_sq4_3(top.data(), top.data(), three, d, out);
      // At d = 65536 this is -124846080, which still fits the 32-bit output but no 16-bit partial
      // sum.
      CHECK_EQ(static_cast<long long>(out[0]), -15LL * 127 * d);
      CHECK_EQ(static_cast<long long>(out[1]), reference_ip(top, top, mixed, d));
      ops->ip_sq4_3(bottom.data(), top.data(), three, d, out);
      // Even dimensions give -15 * 127 and odd ones +15 * 127, so each byte cancels to zero. An
      // intermediate that saturates on one side only would leave a remainder.
      CHECK_EQ(out[0], 0);
      CHECK_EQ(static_cast<long long>(out[1]), reference_ip(bottom, top, mixed, d));
    }
  }
}

LUMEK_TEST(sq4_ip_walk_ranks_by_the_inner_product_of_codes_with_the_scaled_query) {
  // Base vectors of very different norms: a squared code distance would rank by closeness, the
  // inner product prefers the long vectors along the query.
  const int n = 64, dim = 100;
  std::vector<float> base = random_matrix(n, dim, 41, -1.0f, 1.0f);
  // Row i is scaled by 0.1 to 1.0 according to i % 10, so norms differ by about a factor of ten.
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < dim; ++j) base[i * dim + j] *= 0.1f + 0.1f * static_cast<float>(i % 10);
  std::vector<float> query = random_matrix(1, dim, 42, -3.0f, 3.0f);
  float largest = 0;
  for (float v : query) largest = std::max(largest, std::fabs(v));
  for (lumek::Isa isa : quant_probe::levels()) {
    Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ4, lumek::IP, base.data(), n, dim, query.data(),
                                                   nullptr, 0);
    // For the inner product the query takes one signed byte per padded dimension, 128 in all,
    // instead of the 64 packed bytes used under L2.
    CHECK_EQ(t.query_code.size(), size_t{128});
    std::vector<int8_t> qe(64), qo(64);
    for (int j = 0; j < 128; ++j) {
      // The largest magnitude scales the query into -1 to 1. Multiplying by the reciprocal can
      // round differently from dividing, so the expected code depends on keeping this form.
      const int8_t want = j < dim ? lumek::sq8s_code(query[j] * (1.0f / largest)) : 0;
      // Even dimensions fill the first 64 bytes and odd ones the last 64: j = 5 is at 64 + 2 = 66.
      const int8_t got = static_cast<int8_t>(t.query_code[(j % 2) * 64 + j / 2]);
      CHECK_EQ(int{got}, int{want});
      (j % 2 == 0 ? qe : qo)[j / 2] = got;
    }
    CHECK(t.dist_batched == t.dist);
    for (int u = 0; u < n; ++u) {
      std::vector<uint8_t> code(t.codes.begin() + u * 64, t.codes.begin() + (u + 1) * 64);
      CHECK_EQ(t.dist[u], static_cast<double>(reference_ip(qe, qo, code, 128)));
    }
    // The code ranking agrees with the exact inner product on the clear cases: the best and
    // worst vectors by code are among the exact best and worst eight.
    std::vector<std::pair<double, int>> exact;
    // Codes leave out the lower bound of the range, which shifts every vector's product by the
    // same amount, the bound times the query's sum. The order is therefore kept up to coding
    // error.
    for (int u = 0; u < n; ++u) {
      double ip = 0;
      for (int j = 0; j < dim; ++j) ip += static_cast<double>(base[u * dim + j]) * query[j];
      exact.push_back({-ip, u});
    }
    std::sort(exact.begin(), exact.end());
    const int best = static_cast<int>(std::min_element(t.dist.begin(), t.dist.end()) - t.dist.begin());
    const int worst = static_cast<int>(std::max_element(t.dist.begin(), t.dist.end()) - t.dist.begin());
    bool best_ok = false, worst_ok = false;
    // Coding error can swap close neighbours, so the extremes by code need only lie within the
    // outer eight of 64.
    for (int r = 0; r < 8; ++r) {
      best_ok |= exact[r].second == best;
      worst_ok |= exact[n - 1 - r].second == worst;
    }
    CHECK(best_ok && worst_ok);
  }
}

// The largest magnitude is 0 here, and scaling by its reciprocal would give 0 times infinity, a
// NaN. The codes must come out as plain zeros, which makes every distance zero.
LUMEK_TEST(sq4_all_zero_query_codes_as_zeros_for_ip) {
  const int n = 5, dim = 10;
  std::vector<float> base = random_matrix(n, dim, 3, -1.0f, 1.0f), query(dim, 0.0f);
  for (lumek::Isa isa : quant_probe::levels()) {
    Trained t = quant_probe::level_ops(isa)->train(quant_probe::kSQ4, lumek::IP, base.data(), n, dim, query.data(),
                                                   nullptr, 0);
    for (uint8_t b : t.query_code) CHECK_EQ(int{b}, 0);
    for (double d : t.dist) CHECK_EQ(d, 0.0);
  }
}
