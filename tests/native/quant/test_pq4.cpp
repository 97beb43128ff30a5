#include <algorithm>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "../harness.h"
#include "lumek/graph/walk_order.h"
#include "lumek/quant/pq4_blocks.h"
#include "lumek/quant/pq4_codebook.h"
#include "quant_probe.h"

using quant_probe::random_matrix;

namespace {

// Sum of code j (0..15) of a group over nsub sub-spaces, from the layout's definition: sub-space
// m of code j sits in byte 64 (m / 8) + 16 (m % 4) + j, low nibble for m % 8 < 4.
std::vector<uint32_t> reference_sums(const std::vector<uint8_t>& codes, const std::vector<uint8_t>& table, int nsub) {
  std::vector<uint32_t> out(16, 0);
  for (int j = 0; j < 16; ++j)
    for (int m = 0; m < nsub; ++m) {
      const uint8_t b = codes[static_cast<size_t>(64 * (m / 8) + 16 * (m % 4) + j)];
      const int c = m % 8 < 4 ? (b & 15) : (b >> 4);
      out[static_cast<size_t>(j)] += table[static_cast<size_t>(16 * m + c)];
    }
  return out;
}

// How a trained book's estimates follow exact distances from a query over n rows of d floats:
// their correlation and their mean error over the mean distance.
struct EstimateFit {
  double corr, error;
};
EstimateFit estimate_fit(const lumek::PQ4Codebook& book, const std::vector<float>& base, int n, int d,
                         const std::vector<float>& query, lumek::Metric metric) {
  const int nsub = book.padded_subspaces();
  std::vector<uint8_t> nibbles(static_cast<size_t>(n) * nsub), coarse(static_cast<size_t>(n));
  std::vector<float> extra(static_cast<size_t>(n)), centred(static_cast<size_t>(n));
  book.encode(base.data(), n, {nibbles.data(), coarse.data(), extra.data(), centred.data()});
  for (int i = 0; i < n; ++i) {
    CHECK(coarse[static_cast<size_t>(i)] < book.coarse_count());
    for (int m = 0; m < nsub; ++m) CHECK(nibbles[static_cast<size_t>(i) * nsub + m] < (m < book.subspaces() ? 16 : 1));
  }
  std::vector<uint8_t> bytes(static_cast<size_t>(nsub) * 16);
  const auto t = book.query_table(query.data(), bytes.data());
  std::vector<double> coarse_table(static_cast<size_t>(book.coarse_count()));
  for (int j = 0; j < book.coarse_count(); ++j) coarse_table[static_cast<size_t>(j)] = book.coarse_term(query.data(), j);
  // Estimate against exact distance.
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0, err = 0, spread = 0;
  for (int i = 0; i < n; ++i) {
    int sum = 0;
    for (int m = 0; m < nsub; ++m) sum += bytes[static_cast<size_t>(16 * m + nibbles[static_cast<size_t>(i) * nsub + m])];
    const double est = coarse_table[coarse[static_cast<size_t>(i)]] + extra[static_cast<size_t>(i)] + t.scale * sum + t.bias;
    double exact = 0;
    for (int j = 0; j < d; ++j) {
      const double a = query[static_cast<size_t>(j)], b = base[static_cast<size_t>(i) * d + j];
      exact += metric == lumek::L2 ? (a - b) * (a - b) : -a * b;
    }
    sx += est, sy += exact, sxx += est * est, syy += exact * exact, sxy += est * exact;
    err += std::fabs(est - exact);
    spread += std::fabs(exact);
  }
  const double cov = sxy / n - (sx / n) * (sy / n);
  return {cov / std::sqrt((sxx / n - (sx / n) * (sx / n)) * (syy / n - (sy / n) * (sy / n))), err / spread};
}

// The share of the true 10 nearest rows of each query (exact L2) whose estimates rank among the
// 20 best of all n rows: how well the estimates find near neighbours.
double near_kept(const lumek::PQ4Codebook& book, const std::vector<float>& base, int n, int d,
                 const std::vector<std::vector<float>>& queries) {
  const int nsub = book.padded_subspaces();
  std::vector<uint8_t> nibbles(static_cast<size_t>(n) * nsub), coarse(static_cast<size_t>(n));
  std::vector<float> extra(static_cast<size_t>(n)), centred(static_cast<size_t>(n));
  book.encode(base.data(), n, {nibbles.data(), coarse.data(), extra.data(), centred.data()});
  std::vector<uint8_t> bytes(static_cast<size_t>(nsub) * 16);
  int kept = 0;
  for (const std::vector<float>& query : queries) {
    const auto t = book.query_table(query.data(), bytes.data());
    std::vector<std::pair<double, int>> est(static_cast<size_t>(n)), exact(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
      int sum = 0;
      for (int m = 0; m < nsub; ++m) sum += bytes[static_cast<size_t>(16 * m + nibbles[static_cast<size_t>(i) * nsub + m])];
      est[static_cast<size_t>(i)] = {book.coarse_term(query.data(), coarse[static_cast<size_t>(i)]) + extra[static_cast<size_t>(i)] +
                                         t.scale * sum + t.bias,
                                     i};
      double e = 0.0;
      for (int j = 0; j < d; ++j) {
        const double diff = query[static_cast<size_t>(j)] - base[static_cast<size_t>(i) * d + j];
        e += diff * diff;
      }
      exact[static_cast<size_t>(i)] = {e, i};
    }
    std::partial_sort(est.begin(), est.begin() + 20, est.end());
    std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
    for (int r = 0; r < 10; ++r)
      for (int l = 0; l < 20; ++l) kept += est[static_cast<size_t>(l)].second == exact[static_cast<size_t>(r)].second ? 1 : 0;
  }
  return kept / (10.0 * static_cast<double>(queries.size()));
}

}  // namespace

LUMEK_TEST(fastscan_group_matches_the_scalar_sums_on_every_level) {
  std::mt19937 rng(3);
  // nsub 8 (one octet), 24 (an odd number of octets), 256 (the largest, where all-255 tables
  // reach 65280 and must not wrap).
  for (const int nsub : {8, 24, 256}) {
    for (const bool saturated : {false, true}) {
      std::vector<uint8_t> codes(static_cast<size_t>(8 * nsub)), table(static_cast<size_t>(16 * nsub));
      for (auto& b : codes) b = static_cast<uint8_t>(rng());
      for (auto& b : table) b = saturated ? 255 : static_cast<uint8_t>(rng());
      const std::vector<uint32_t> want = reference_sums(codes, table, nsub);
      // The kernel reads its codes and its table aligned.
      alignas(64) uint8_t aligned_codes[8 * 256], aligned_table[16 * 256];
      std::copy(codes.begin(), codes.end(), aligned_codes);
      std::copy(table.begin(), table.end(), aligned_table);
      for (const lumek::Isa isa : quant_probe::levels()) {
        uint16_t got[16];
        quant_probe::level_ops(isa)->fastscan_group(aligned_codes, aligned_table, nsub, got);
        for (int j = 0; j < 16; ++j) CHECK_EQ(static_cast<uint32_t>(got[j]), want[static_cast<size_t>(j)]);
      }
    }
  }
}

LUMEK_TEST(pq4_estimates_follow_exact_distances_for_both_metrics) {
  const int n = 3000, d = 37;  // not a multiple of the padding: the last sub-spaces are zeros
  const std::vector<float> base = random_matrix(n, d, 1, -1.0f, 1.0f);
  const std::vector<float> query = random_matrix(1, d, 2, -1.0f, 1.0f);
  // Automatic width (one dimension per sub-space), and width 2, whose last sub-space is half
  // zero-padded.
  for (const auto& [metric, dsub] : {std::pair{lumek::L2, 0}, std::pair{lumek::IP, 0}, std::pair{lumek::L2, 2}}) {
    lumek::PQ4Codebook book(d, dsub, metric);
    CHECK_EQ(book.dsub(), dsub == 0 ? 1 : 2);
    CHECK_EQ(book.subspaces(), dsub == 0 ? 37 : 19);
    CHECK_EQ(book.padded_subspaces(), dsub == 0 ? 40 : 24);
    book.train(base.data(), n, 5);
    const EstimateFit fit = estimate_fit(book, base, n, d, query, metric);
    CHECK(fit.corr > 0.9);
    CHECK(fit.error < 0.25);
  }
  CHECK_THROWS(lumek::PQ4Codebook(1000, 2, lumek::L2));  // 500 sub-spaces
  CHECK_EQ(lumek::PQ4Codebook(784, 0, lumek::L2).dsub(), 4);
  CHECK_EQ(lumek::PQ4Codebook(256, 0, lumek::L2).dsub(), 1);
  CHECK_EQ(lumek::PQ4Codebook(257, 0, lumek::L2).dsub(), 2);
}

LUMEK_TEST(pq4_constant_dimensions_take_no_sub_space_and_still_count_in_the_estimate) {
  // A blank border (zeros), a constant away from zero, and a query that differs from both there:
  // those dimensions take no nibble, yet the estimate keeps their share of every distance.
  const int n = 3000, d = 24;
  std::vector<float> base = random_matrix(n, d, 3, -1.0f, 1.0f);
  const std::vector<float> query = random_matrix(1, d, 4, -1.0f, 1.0f);
  const int constant[] = {0, 1, 2, 3, 10, 23};
  for (int i = 0; i < n; ++i)
    for (const int t : constant) base[static_cast<size_t>(i) * d + t] = t == 10 ? 2.5f : t == 23 ? -1.0f : 0.0f;
  for (const lumek::Metric metric : {lumek::L2, lumek::IP}) {
    lumek::PQ4Codebook book(d, 1, metric);
    CHECK_EQ(book.live_dim(), d);
    book.train(base.data(), n, 5);
    CHECK_EQ(book.live_dim(), d - 6);
    CHECK_EQ(book.subspaces(), d - 6);
    const EstimateFit fit = estimate_fit(book, base, n, d, query, metric);
    CHECK(fit.corr > 0.9);
    CHECK(fit.error < 0.25);
  }
  // Every row the same: one dimension keeps the layout, and the estimate is the distance.
  const std::vector<float> same(static_cast<size_t>(50) * d, 0.75f);
  lumek::PQ4Codebook book(d, 0, lumek::L2);
  book.train(same.data(), 50, 5);
  CHECK_EQ(book.live_dim(), 1);
  CHECK_EQ(book.subspaces(), 1);
  const EstimateFit fit = estimate_fit(book, same, 50, d, query, lumek::L2);
  CHECK(fit.error < 1e-4);
}

LUMEK_TEST(pq4_coarse_count_is_chosen_by_how_well_the_codes_fit) {
  const int n = 6000, d = 16;
  std::mt19937 rng(11);
  // Binary rows: around their mean, each 4-dimension sub-space takes at most 16 values, which one
  // coarse centroid leaves for the 16 sub-space centroids to code exactly; more centroids only
  // scatter the residuals.
  std::vector<float> binary(static_cast<size_t>(n) * d);
  for (auto& v : binary) v = static_cast<float>(rng() & 1u);
  // 64 tight clusters spread wide in every sub-space: 16 centroids per sub-space cannot place
  // 64 centres, coarse centroids can.
  std::vector<float> centres(static_cast<size_t>(64) * d), clustered(static_cast<size_t>(n) * d);
  std::uniform_real_distribution<float> wide(-10.0f, 10.0f);
  std::normal_distribution<float> tight(0.0f, 0.05f);
  for (auto& v : centres) v = wide(rng);
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < d; ++t)
      clustered[static_cast<size_t>(i) * d + t] = centres[static_cast<size_t>(i % 64) * d + t] + tight(rng);
  lumek::PQ4Codebook book(d, 4, lumek::L2);
  book.train(binary.data(), n, 5);
  CHECK_EQ(book.coarse_count(), 1);
  book = lumek::PQ4Codebook(d, 4, lumek::L2);
  book.train(clustered.data(), n, 5);
  CHECK(book.coarse_count() >= 64);
  // Rows with no clusters at all, enough for 256 cells: more cells cut the error only a little,
  // too little to pay for more than 64.
  {
    const int rows = 20000, dim = 64;
    std::normal_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> loose(static_cast<size_t>(rows) * dim);
    for (auto& v : loose) v = unit(rng);
    lumek::PQ4Codebook loose_book(dim, 0, lumek::L2);
    loose_book.train(loose.data(), rows, 5);
    CHECK(loose_book.coarse_count() <= 64);
  }
  // A handful of rows: every candidate count stays within the rows.
  book = lumek::PQ4Codebook(d, 4, lumek::L2);
  book.train(clustered.data(), 5, 5);
  CHECK(book.coarse_count() >= 1 && book.coarse_count() <= 5);
}

// The coarse centroids' own codes rank them as their exact terms do: under both metrics, over
// 40 dimensions (sub-spaces of 2, padded from 20 to 24), the four least rank estimates hold a
// centroid as near a query as its nearest, and the estimates follow the terms up to one constant
// per query.
LUMEK_TEST(pq4_coarse_codes_rank_the_centroids_by_their_terms) {
  const int n = 6000, d = 40, clusters = 70;
  std::mt19937 rng(23);
  std::vector<float> centres(static_cast<size_t>(clusters) * d), rows(static_cast<size_t>(n) * d);
  std::uniform_real_distribution<float> wide(-10.0f, 10.0f);
  std::normal_distribution<float> tight(0.0f, 0.05f);
  for (auto& v : centres) v = wide(rng);
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < d; ++t) rows[static_cast<size_t>(i) * d + t] = centres[static_cast<size_t>(i % clusters) * d + t] + tight(rng);
  for (const lumek::Metric metric : {lumek::L2, lumek::IP}) {
    lumek::PQ4Codebook book(d, 4, metric);
    book.train(rows.data(), n, 5);
    const int nc = book.coarse_count(), groups = book.coarse_code_groups(), nsub = book.coarse_code_subspaces();
    CHECK(nc >= clusters);
    CHECK_EQ(groups, (nc + 15) / 16);
    CHECK(nsub % 8 == 0 && nsub >= 8);
    for (int j = nc; j < groups * 16; ++j) CHECK(std::isinf(book.coarse_code_terms()[j]));
    std::vector<uint8_t> table(static_cast<size_t>(nsub) * 16);
    for (int q = 0; q < 20; ++q) {
      std::vector<float> query(rows.begin() + static_cast<ptrdiff_t>(q * 37) * d, rows.begin() + static_cast<ptrdiff_t>(q * 37 + 1) * d);
      for (auto& v : query) v += tight(rng);
      const lumek::PQ4Codebook::Table t = book.coarse_code_table(query.data(), table.data());
      // All the terms at once are each the term alone, bit for bit.
      std::vector<float> terms(static_cast<size_t>(nc));
      book.coarse_terms(query.data(), terms.data());
      for (int j = 0; j < nc; ++j) CHECK_EQ(terms[static_cast<size_t>(j)], book.coarse_term(query.data(), j));
      std::vector<double> est, exact;
      for (int g = 0; g < groups; ++g) {
        const std::vector<uint8_t> codes(book.coarse_code_group(g), book.coarse_code_group(g) + 8 * nsub);
        const std::vector<uint32_t> sums = reference_sums(codes, table, nsub);
        for (int l = 0; l < 16 && 16 * g + l < nc; ++l) {
          est.push_back(book.coarse_code_terms()[16 * g + l] + t.scale * static_cast<double>(sums[static_cast<size_t>(l)]) + t.bias);
          exact.push_back(book.coarse_term(query.data(), 16 * g + l));
        }
      }
      // Of the four least estimates, the exact terms settle the cell: one as near as the nearest
      // up to a thousandth of the terms' spread (more centroids than clusters split some into
      // sibling cells, which the codes cannot tell apart, but another cluster lies far beyond).
      std::vector<size_t> by_estimate(est.size());
      for (size_t j = 0; j < est.size(); ++j) by_estimate[j] = j;
      std::sort(by_estimate.begin(), by_estimate.end(), [&](size_t x, size_t y) { return est[x] < est[y]; });
      double chosen = 1e300;
      for (int r = 0; r < 4; ++r) chosen = std::min(chosen, exact[by_estimate[static_cast<size_t>(r)]]);
      const double nearest = *std::min_element(exact.begin(), exact.end());
      const double farthest = *std::max_element(exact.begin(), exact.end());
      CHECK(chosen - nearest <= 1e-3 * (farthest - nearest));
      // The offset between estimate and term is one constant, up to the codes' error: small
      // against the terms' own spread.
      double lo = 1e300, hi = -1e300, spread_lo = 1e300, spread_hi = -1e300;
      for (size_t j = 0; j < est.size(); ++j) {
        lo = std::min(lo, est[j] - exact[j]), hi = std::max(hi, est[j] - exact[j]);
        spread_lo = std::min(spread_lo, exact[j]), spread_hi = std::max(spread_hi, exact[j]);
      }
      CHECK(hi - lo < 0.2 * (spread_hi - spread_lo));
    }
  }
  // One coarse centroid: no codes.
  std::vector<float> binary(static_cast<size_t>(n) * 16);
  for (auto& v : binary) v = static_cast<float>(rng() & 1u);
  lumek::PQ4Codebook one(16, 4, lumek::L2);
  one.train(binary.data(), n, 5);
  CHECK_EQ(one.coarse_count(), 1);
  CHECK_EQ(one.coarse_code_subspaces(), 0);
}

// Tight, well-separated clusters, one coarse centroid each: the coarse step gives every cluster a
// cell of its own, with no cell holding two clusters and no cluster across two cells (k-means
// alone leaves some of both on this data, which the 4-bit codes of a two-cluster cell fit badly).
LUMEK_TEST(pq4_coarse_cells_keep_tight_clusters_apart) {
  const int clusters = 256, per = 80, n = clusters * per, d = 32;
  std::mt19937 rng(31);
  std::normal_distribution<float> wide(0.0f, 6.0f), tight(0.0f, 1.0f);
  std::vector<float> centres(static_cast<size_t>(clusters) * d), rows(static_cast<size_t>(n) * d);
  for (auto& v : centres) v = wide(rng);
  std::vector<int> label(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    label[static_cast<size_t>(i)] = static_cast<int>(rng() % clusters);
    for (int t = 0; t < d; ++t)
      rows[static_cast<size_t>(i) * d + t] = centres[static_cast<size_t>(label[static_cast<size_t>(i)]) * d + t] + tight(rng);
  }
  lumek::PQ4Codebook book(d, 0, lumek::L2);
  book.train(rows.data(), n, 5);
  CHECK_EQ(book.coarse_count(), clusters);
  const int nsub = book.padded_subspaces();
  std::vector<uint8_t> nibbles(static_cast<size_t>(n) * nsub), coarse(static_cast<size_t>(n));
  std::vector<float> extra(static_cast<size_t>(n)), centred(static_cast<size_t>(n));
  book.encode(rows.data(), n, {nibbles.data(), coarse.data(), extra.data(), centred.data()});
  std::vector<int> cell_of(clusters, -1), cluster_of(clusters, -1);
  int mixed = 0;
  for (int i = 0; i < n; ++i) {
    const int c = label[static_cast<size_t>(i)], j = coarse[static_cast<size_t>(i)];
    if (cell_of[static_cast<size_t>(c)] < 0) cell_of[static_cast<size_t>(c)] = j;
    if (cluster_of[static_cast<size_t>(j)] < 0) cluster_of[static_cast<size_t>(j)] = c;
    mixed += cell_of[static_cast<size_t>(c)] != j || cluster_of[static_cast<size_t>(j)] != c;
  }
  CHECK_EQ(mixed, 0);
}

LUMEK_TEST(pq4_centred_table_scores_a_coarse_cell_finer_than_the_whole_query) {
  // Tight clusters far from the origin: the whole query's table spends its bytes on |q|, the
  // table centred on the query's cell on the small differences inside it.
  const int n = 4000, d = 16, clusters = 32;
  std::mt19937 rng(17);
  std::uniform_real_distribution<float> wide(-10.0f, 10.0f);
  std::normal_distribution<float> tight(0.0f, 0.05f);
  std::vector<float> centres(static_cast<size_t>(clusters) * d), base(static_cast<size_t>(n) * d);
  for (auto& v : centres) v = wide(rng);
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < d; ++t)
      base[static_cast<size_t>(i) * d + t] = centres[static_cast<size_t>(i % clusters) * d + t] + tight(rng);
  std::vector<float> query(base.begin() + 5 * d, base.begin() + 6 * d);
  for (auto& v : query) v += tight(rng);
  for (const lumek::Metric metric : {lumek::L2, lumek::IP}) {
    lumek::PQ4Codebook book(d, 1, metric);
    book.train(base.data(), n, 5);
    CHECK(book.coarse_count() >= clusters);
    const int nsub = book.padded_subspaces();
    std::vector<uint8_t> nibbles(static_cast<size_t>(n) * nsub), coarse(static_cast<size_t>(n));
    std::vector<float> extra(static_cast<size_t>(n)), centred(static_cast<size_t>(n));
    book.encode(base.data(), n, {nibbles.data(), coarse.data(), extra.data(), centred.data()});
    std::vector<uint8_t> whole(static_cast<size_t>(nsub) * 16), cell(static_cast<size_t>(nsub) * 16);
    const auto tw = book.query_table(query.data(), whole.data());
    const int j = coarse[5];
    const auto tc = book.centred_table(query.data(), j, cell.data());
    auto byte_sum = [&](const std::vector<uint8_t>& bytes, int i) {
      int sum = 0;
      for (int m = 0; m < nsub; ++m) sum += bytes[static_cast<size_t>(16 * m + nibbles[static_cast<size_t>(i) * nsub + m])];
      return sum;
    };
    double whole_err = 0.0, cell_err = 0.0;
    int members = 0;
    for (int i = 0; i < n; ++i) {
      if (coarse[static_cast<size_t>(i)] != j) continue;
      ++members;
      double exact = 0.0;
      for (int t = 0; t < d; ++t) {
        const double a = query[static_cast<size_t>(t)], b = base[static_cast<size_t>(i) * d + t];
        exact += metric == lumek::L2 ? (a - b) * (a - b) : -a * b;
      }
      const double c = book.coarse_term(query.data(), j);
      whole_err += std::fabs(c + extra[static_cast<size_t>(i)] + tw.scale * byte_sum(whole, i) + tw.bias - exact);
      cell_err += std::fabs(c + centred[static_cast<size_t>(i)] + tc.scale * byte_sum(cell, i) + tc.bias - exact);
    }
    CHECK(members >= 50);
    // Both estimate the same distance. Under L2 the centred one is several times closer; under IP
    // the error is the coding error scaled by the whole query, which no table removes, so it
    // must merely be no worse.
    CHECK(cell_err < (metric == lumek::L2 ? 0.3 : 1.05) * whole_err);
  }
}

LUMEK_TEST(pq4_ip_on_rows_of_one_length_estimates_as_l2_does) {
  // Unit rows in clusters: under IP the stored terms add (|x'|^2 - |x|^2) / 2, so twice the IP
  // estimate plus |q|^2 + |x|^2 is the L2 estimate of the same codes. Rows whose lengths spread
  // keep the plain estimate (no stored term).
  const int n = 3000, d = 32, clusters = 12;
  const std::vector<float> centres = random_matrix(clusters, d, 21, -1.0f, 1.0f);
  std::mt19937 rng(22);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::uniform_real_distribution<float> length(0.5f, 2.0f);
  std::vector<float> unit(static_cast<size_t>(n) * d), spread(unit.size());
  for (int i = 0; i < n; ++i) {
    float* row = unit.data() + static_cast<size_t>(i) * d;
    double square = 0.0;
    for (int t = 0; t < d; ++t) {
      row[t] = centres[static_cast<size_t>(i % clusters) * d + t] + noise(rng);
      square += static_cast<double>(row[t]) * row[t];
    }
    const float scale = length(rng);
    for (int t = 0; t < d; ++t) {
      row[t] = static_cast<float>(row[t] / std::sqrt(square));
      spread[static_cast<size_t>(i) * d + t] = row[t] * scale;
    }
  }
  std::vector<float> query(unit.begin() + 7 * d, unit.begin() + 8 * d);
  auto coded = [&](const lumek::PQ4Codebook& book, const std::vector<float>& rows, std::vector<double>& est,
                   std::vector<float>& extra) {
    const int nsub = book.padded_subspaces();
    std::vector<uint8_t> nibbles(static_cast<size_t>(n) * nsub), coarse(static_cast<size_t>(n));
    std::vector<float> centred(static_cast<size_t>(n));
    extra.assign(static_cast<size_t>(n), 0.0f);
    book.encode(rows.data(), n, {nibbles.data(), coarse.data(), extra.data(), centred.data()});
    std::vector<uint8_t> bytes(static_cast<size_t>(nsub) * 16);
    const auto t = book.query_table(query.data(), bytes.data());
    est.assign(static_cast<size_t>(n), 0.0);
    for (int i = 0; i < n; ++i) {
      int sum = 0;
      for (int m = 0; m < nsub; ++m) sum += bytes[static_cast<size_t>(16 * m + nibbles[static_cast<size_t>(i) * nsub + m])];
      est[static_cast<size_t>(i)] = book.coarse_term(query.data(), coarse[static_cast<size_t>(i)]) + extra[static_cast<size_t>(i)] +
                                    t.scale * sum + t.bias;
    }
  };
  lumek::PQ4Codebook l2(d, 1, lumek::L2), ip(d, 1, lumek::IP), ip_spread(d, 1, lumek::IP);
  l2.train(unit.data(), n, 5);
  ip.train(unit.data(), n, 5);
  ip_spread.train(spread.data(), n, 5);
  CHECK(ip.coarse_count() > 1);
  CHECK_EQ(ip.coarse_count(), l2.coarse_count());
  std::vector<double> l2_est, ip_est, spread_est;
  std::vector<float> l2_extra, ip_extra, spread_extra;
  coded(l2, unit, l2_est, l2_extra);
  coded(ip, unit, ip_est, ip_extra);
  coded(ip_spread, spread, spread_est, spread_extra);
  double q2 = 0.0;
  for (const float v : query) q2 += static_cast<double>(v) * v;
  for (int i = 0; i < n; ++i) {
    double x2 = 0.0;
    for (int t = 0; t < d; ++t) x2 += static_cast<double>(unit[static_cast<size_t>(i) * d + t]) * unit[static_cast<size_t>(i) * d + t];
    CHECK(std::fabs(2.0 * ip_est[static_cast<size_t>(i)] + q2 + x2 - l2_est[static_cast<size_t>(i)]) < 1e-3);
    CHECK_EQ(spread_extra[static_cast<size_t>(i)], 0.0f);
  }
}

LUMEK_TEST(pq4_automatic_width_widens_only_where_dimensions_move_together) {
  const int n = 6000, d = 32;
  std::mt19937 rng(13);
  std::normal_distribution<float> unit(0.0f, 1.0f), tiny(0.0f, 0.01f);
  // Pairs of near-equal dimensions code as well two to a sub-space as one; independent
  // dimensions code far worse.
  std::vector<float> pairs(static_cast<size_t>(n) * d), independent(static_cast<size_t>(n) * d);
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < d; t += 2) {
      const float z = unit(rng);
      pairs[static_cast<size_t>(i) * d + t] = z + tiny(rng);
      pairs[static_cast<size_t>(i) * d + t + 1] = z + tiny(rng);
      independent[static_cast<size_t>(i) * d + t] = unit(rng);
      independent[static_cast<size_t>(i) * d + t + 1] = unit(rng);
    }
  for (const auto& [data, width] : {std::pair{&pairs, 2}, std::pair{&independent, 1}}) {
    lumek::PQ4Codebook book(d, 0, lumek::L2);
    CHECK_EQ(book.dsub(), 1);
    book.train(data->data(), n, 5);
    CHECK_EQ(book.dsub(), width);
    CHECK_EQ(book.subspaces(), d / width);
    // Dimensions that vary alike keep even sub-spaces.
    for (int m = 0; m <= book.subspaces(); ++m) CHECK_EQ(book.starts()[static_cast<size_t>(m)], m * width);
    // A width given by the caller stays.
    lumek::PQ4Codebook fixed(d, 1, lumek::L2);
    fixed.train(data->data(), n, 5);
    CHECK_EQ(fixed.dsub(), 1);
  }
}

LUMEK_TEST(pq4_automatic_width_keeps_the_near_neighbours_ranked) {
  // Independent dimensions, more of them than sub-spaces (each at least 3 wide): once 16
  // centroids resolve little of a sub-space, wider ones code hardly worse per byte, but their
  // estimates lose the near neighbours. The automatic width stays near the narrowest.
  const int n = 4000, d = 600, nq = 8;
  std::mt19937 rng(31);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> base(static_cast<size_t>(n) * d);
  for (float& v : base) v = unit(rng);
  std::vector<std::vector<float>> queries(nq, std::vector<float>(d));
  for (auto& q : queries)
    for (float& v : q) v = unit(rng);
  lumek::PQ4Codebook book(d, 0, lumek::L2), narrowest(d, 3, lumek::L2), widest(d, 16, lumek::L2);
  CHECK_EQ(book.dsub(), 3);
  for (lumek::PQ4Codebook* b : {&book, &narrowest, &widest}) b->train(base.data(), n, 5);
  const double kept = near_kept(book, base, n, d, queries), narrow_kept = near_kept(narrowest, base, n, d, queries),
               wide_kept = near_kept(widest, base, n, d, queries);
  CHECK(book.dsub() <= 4);
  CHECK(kept >= narrow_kept - 0.1);
  CHECK(kept >= wide_kept + 0.2);
}

LUMEK_TEST(pq4_sub_spaces_narrow_where_the_data_varies_most) {
  // Smooth rows (neighbouring dimensions move together, as pixels do), eight times larger in
  // the middle quarter than elsewhere: the automatic layout keeps the count of even sub-spaces
  // but gives the middle narrower ones, and estimates distances closer than even ones do.
  const int n = 4000, d = 600;  // more dimensions than sub-spaces: even ones are 3 wide at least
  std::mt19937 rng(21);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  auto amplitude = [](int t) { return t >= 225 && t < 375 ? 8.0f : 1.0f; };
  constexpr float kRho = 0.95f;  // the correlation of neighbouring dimensions
  std::vector<float> base(static_cast<size_t>(n) * d);
  for (int i = 0; i < n; ++i) {
    float x = unit(rng);
    for (int t = 0; t < d; ++t) {
      x = kRho * x + std::sqrt(1.0f - kRho * kRho) * unit(rng);
      base[static_cast<size_t>(i) * d + t] = amplitude(t) * x;
    }
  }
  lumek::PQ4Codebook book(d, 0, lumek::L2);
  book.train(base.data(), n, 5);
  const std::vector<int>& starts = book.starts();
  CHECK_EQ(static_cast<int>(starts.size()), book.subspaces() + 1);
  CHECK_EQ(starts.front(), 0);
  CHECK_EQ(starts.back(), d);
  double middle = 0.0, outer = 0.0;
  int in_middle = 0, in_outer = 0;
  for (int m = 0; m < book.subspaces(); ++m) {
    const int width = starts[static_cast<size_t>(m) + 1] - starts[static_cast<size_t>(m)];
    CHECK(width >= 1 && width <= book.dsub());
    const bool mid = amplitude(starts[static_cast<size_t>(m)]) > 1.0f;
    (mid ? middle : outer) += width;
    ++(mid ? in_middle : in_outer);
  }
  CHECK(in_middle > 0 && in_outer > 0);
  CHECK(middle / in_middle < 0.5 * (outer / in_outer));
  // Even sub-spaces, as many: the caller's width that gives that count.
  int even_width = (d + lumek::PQ4Codebook::kMaxSubspaces - 1) / lumek::PQ4Codebook::kMaxSubspaces;
  while (lumek::PQ4Codebook(d, even_width, lumek::L2).subspaces() > book.subspaces()) ++even_width;
  lumek::PQ4Codebook even(d, even_width, lumek::L2);
  even.train(base.data(), n, 5);
  CHECK_EQ(even.subspaces(), book.subspaces());
  double grouped_error = 0.0, even_error = 0.0;
  for (int q = 0; q < 5; ++q) {
    const std::vector<float> query(base.begin() + static_cast<ptrdiff_t>(q) * 977 * d, base.begin() + (static_cast<ptrdiff_t>(q) * 977 + 1) * d);
    grouped_error += estimate_fit(book, base, n, d, query, lumek::L2).error;
    even_error += estimate_fit(even, base, n, d, query, lumek::L2).error;
  }
  CHECK(grouped_error < 0.8 * even_error);
}

LUMEK_TEST(pq4_asked_sub_space_count_is_kept_and_cut_by_variance) {
  // 48 independent dimensions, the first 16 eight times wider than the rest. 32 sub-spaces of at
  // most 2 dimensions, cut to equal shares of the variance: each wide dimension alone, the narrow
  // ones in pairs. A count that divides the dimensions gives even sub-spaces, and one past the
  // dimensions that vary (two are constant here) gives one per varying dimension.
  const int n = 3000, d = 48;
  std::mt19937 rng(17);
  std::normal_distribution<float> unit(0.0f, 1.0f);
  std::vector<float> base(static_cast<size_t>(n) * d);
  for (int i = 0; i < n; ++i)
    for (int t = 0; t < d; ++t) base[static_cast<size_t>(i) * d + t] = (t < 16 ? 8.0f : 1.0f) * unit(rng);
  lumek::PQ4Codebook book(d, 0, lumek::L2);
  book.set_subspace_count(32);
  book.train(base.data(), n, 5);
  CHECK_EQ(book.subspaces(), 32);
  CHECK_EQ(book.dsub(), 2);
  for (int m = 0; m <= 32; ++m) CHECK_EQ(book.starts()[static_cast<size_t>(m)], m < 16 ? m : 16 + 2 * (m - 16));
  lumek::PQ4Codebook even(d, 0, lumek::L2);
  even.set_subspace_count(12);
  even.train(base.data(), n, 5);
  CHECK_EQ(even.subspaces(), 12);
  for (int m = 0; m <= 12; ++m) CHECK_EQ(even.starts()[static_cast<size_t>(m)], 4 * m);
  std::vector<float> two_constant = base;
  for (int i = 0; i < n; ++i) two_constant[static_cast<size_t>(i) * d + 20] = two_constant[static_cast<size_t>(i) * d + 30] = 3.0f;
  lumek::PQ4Codebook live(d, 0, lumek::L2);
  live.set_subspace_count(d);
  live.train(two_constant.data(), n, 5);
  CHECK_EQ(live.subspaces(), d - 2);
  CHECK_EQ(live.dsub(), 1);
  // Counts the codes cannot take: past 256, past the dimensions, or sub-spaces wider than 32.
  lumek::PQ4Codebook wide(1000, 0, lumek::L2);
  CHECK_THROWS(wide.set_subspace_count(257));
  CHECK_THROWS(wide.set_subspace_count(31));  // 1000 / 31: 33 wide
  wide.set_subspace_count(32);
  CHECK_THROWS(lumek::PQ4Codebook(d, 0, lumek::L2).set_subspace_count(d + 1));
  CHECK_THROWS(lumek::PQ4Codebook(d, 0, lumek::L2).set_subspace_count(-1));
}

LUMEK_TEST(pq4_blocks_store_ids_and_transposed_codes) {
  const int nsub = 16, n = 40;
  std::vector<uint8_t> nibbles(static_cast<size_t>(n) * nsub), coarse(static_cast<size_t>(n));
  std::vector<float> extra(static_cast<size_t>(n)), centred(static_cast<size_t>(n));
  for (int v = 0; v < n; ++v) {
    for (int m = 0; m < nsub; ++m) nibbles[static_cast<size_t>(v) * nsub + m] = static_cast<uint8_t>((v + 3 * m) % 16);
    coarse[static_cast<size_t>(v)] = static_cast<uint8_t>(v * 7);
    extra[static_cast<size_t>(v)] = 0.5f * static_cast<float>(v);
    centred[static_cast<size_t>(v)] = -0.25f * static_cast<float>(v);
  }
  // Rows of 0, 35 (three groups, the last partly filled) and 16 (exactly one) neighbours.
  const std::vector<int> counts = {0, 35, 16};
  // Every layout: each holds a different part of the stored terms, at different places.
  using Layout = lumek::PQ4Blocks::Layout;
  for (const Layout layout : {Layout::kOneCell, Layout::kCells, Layout::kMembers}) {
    lumek::PQ4Blocks blocks(counts, nsub, layout);
    CHECK_EQ(blocks.group_bytes(), lumek::PQ4Blocks::group_bytes_for(nsub, layout));
    CHECK_EQ(blocks.group_bytes() % 64, 0);
    CHECK_EQ(blocks.groups(0), 0);
    CHECK_EQ(blocks.groups(1), 3);
    CHECK_EQ(blocks.groups(2), 1);
    CHECK_EQ(blocks.total_groups(), 4);
    const lumek::PQ4Codebook::Code code{nibbles.data(), coarse.data(), extra.data(), centred.data()};
    std::vector<int> row(35);
    for (int s = 0; s < 35; ++s) row[static_cast<size_t>(s)] = (s * 13) % n;
    blocks.set(1, row.data(), 35, code);
    blocks.set(2, row.data(), 16, code);
    CHECK_THROWS(blocks.set(2, row.data(), 17, code));  // one neighbour more than its block holds
    for (int s = 0; s < 48; ++s) {
      const char* group = blocks.group(1, s / 16);
      const int j = s % 16;
      CHECK_EQ(reinterpret_cast<uintptr_t>(group) % 64, 0u);
      if (layout != Layout::kMembers) CHECK_EQ(lumek::PQ4Blocks::ids(group)[j], s < 35 ? row[static_cast<size_t>(s)] : -1);
      if (s >= 35) {
        // Slots past the last neighbour carry zero codes.
        for (int m = 0; m < nsub; ++m) CHECK_EQ(blocks.nibbles(group)[64 * (m / 8) + 16 * (m % 4) + j], 0);
        continue;
      }
      const int v = row[static_cast<size_t>(s)];
      for (int m = 0; m < nsub; ++m) {
        const uint8_t b = blocks.nibbles(group)[64 * (m / 8) + 16 * (m % 4) + j];
        CHECK_EQ(static_cast<int>(m % 8 < 4 ? (b & 15) : (b >> 4)), static_cast<int>(nibbles[static_cast<size_t>(v) * nsub + m]));
      }
      if (layout != Layout::kMembers) CHECK_EQ(blocks.extra(group)[j], extra[static_cast<size_t>(v)]);
      if (layout == Layout::kCells) CHECK_EQ(blocks.coarse(group)[j], coarse[static_cast<size_t>(v)]);
      if (layout != Layout::kOneCell) CHECK_EQ(blocks.centred(group)[j], centred[static_cast<size_t>(v)]);
    }
    // Node 2's one group follows node 1's three.
    CHECK(blocks.group(2, 0) == blocks.group(1, 0) + 3 * blocks.group_bytes());
    if (layout != Layout::kMembers) CHECK_EQ(lumek::PQ4Blocks::ids(blocks.group(2, 0))[15], row[15]);
  }
}

LUMEK_TEST(breadth_first_order_is_a_permutation_led_by_the_starts) {
  // 0 -> 1 -> 2, 3 -> 4, node 5 unreachable; starts 3 and 0.
  lumek::Graph<int> g(6, 2);
  g.row(0)[0] = 1;
  g.row(1)[0] = 2;
  g.row(3)[0] = 4;
  g.row(3)[1] = 0;
  const std::vector<int> order = lumek::breadth_first_order(g, {3, 0});
  const std::vector<int> want = {3, 0, 4, 1, 2, 5};
  CHECK(order == want);
  const std::vector<int> inv = lumek::inverse_order(order);
  for (int w = 0; w < 6; ++w) CHECK_EQ(inv[static_cast<size_t>(order[static_cast<size_t>(w)])], w);
}
