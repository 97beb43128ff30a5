#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/simd/distance.h"

// Every level builds the same fast-scan table bit for bit, and that table is the definition's:
// per sub-space, factor * <q_m, centroid> shifted to start at 0, over one byte step for all rows.
// Sub-spaces are even (the last one may be narrower) or of uneven widths up to dsub.
LUMEK_TEST(fastscan_table_is_the_same_on_every_level_and_follows_its_definition) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  struct Case {
    int dim, dsub;
    bool zero_query;
    bool uneven = false;
  };
  // Widths that divide the dimensions and ones that leave a narrower last sub-space, widths up to
  // 12, and uneven widths; 784 / 4 is the most rows a table holds here; a zero query has no
  // range (step 1, all bytes 0).
  // One-dimension sub-spaces are also built from each row's extreme centroids, which must give
  // the same table.
  const Case cases[] = {{5, 1, false}, {128, 1, false}, {12, 1, true}, {37, 2, false},
                        {37, 3, false}, {64, 8, false}, {784, 4, false}, {12, 4, true},
                        {96, 6, false}, {230, 7, false}, {300, 12, false},
                        {100, 6, false, true}, {717, 12, false, true}, {9, 3, true, true}};
  for (const Case& c : cases) {
    std::vector<int> starts{0};
    std::uniform_int_distribution<int> widths(1, c.dsub);
    while (starts.back() < c.dim) starts.push_back(std::min(c.dim, starts.back() + (c.uneven ? widths(rng) : c.dsub)));
    const int nsub = static_cast<int>(starts.size()) - 1;
    const int nsub_pad = (nsub + 7) / 8 * 8;
    std::vector<float> query(static_cast<size_t>(c.dim)), by_dim(static_cast<size_t>(nsub) * 16 * c.dsub);
    for (float& x : query) x = c.zero_query ? 0.0f : u(rng);
    for (float& x : by_dim) x = u(rng);
    std::vector<float> lows, highs;
    if (c.dsub == 1)
      for (int m = 0; m < nsub; ++m) {
        lows.push_back(*std::min_element(by_dim.begin() + 16 * m, by_dim.begin() + 16 * m + 16));
        highs.push_back(*std::max_element(by_dim.begin() + 16 * m, by_dim.begin() + 16 * m + 16));
      }
    for (const float factor : {-2.0f, -1.0f}) {
      // The definition, in double.
      std::vector<double> rows(static_cast<size_t>(nsub) * 16);
      double shifts = 0.0, range = 0.0;
      for (int m = 0; m < nsub; ++m) {
        const int width = starts[static_cast<size_t>(m) + 1] - starts[static_cast<size_t>(m)];
        for (int k = 0; k < 16; ++k) {
          double dot = 0.0;
          for (int t = 0; t < width; ++t)
            dot += static_cast<double>(query[static_cast<size_t>(starts[static_cast<size_t>(m)] + t)]) *
                   by_dim[(static_cast<size_t>(m) * c.dsub + static_cast<size_t>(t)) * 16 + static_cast<size_t>(k)];
          rows[static_cast<size_t>(m) * 16 + static_cast<size_t>(k)] = factor * dot;
        }
        const double low = *std::min_element(rows.begin() + m * 16, rows.begin() + m * 16 + 16);
        for (int k = 0; k < 16; ++k) range = std::max(range, rows[static_cast<size_t>(m) * 16 + static_cast<size_t>(k)] - low);
        shifts += low;
      }
      std::vector<uint8_t> first;
      float first_scale = 0.0f, first_bias = 0.0f;
      for (const bool extremes : {false, true})
      for (lumek::Isa isa : {lumek::Isa::Generic, lumek::Isa::AVX2, lumek::Isa::AVX512}) {
        if (static_cast<int>(isa) > static_cast<int>(lumek::cpu_isa()) || (extremes && lows.empty())) continue;
        alignas(64) uint8_t bytes[256 * 16];
        std::fill(bytes, bytes + sizeof bytes, uint8_t{0xAB});
        float scale = 0.0f, bias = 0.0f;
        lumek::kernel_table(isa).fastscan_table(query.data(), by_dim.data(), c.dsub, nsub, nsub_pad, starts.data(), factor,
                                                extremes ? lows.data() : nullptr, extremes ? highs.data() : nullptr, bytes,
                                                &scale, &bias);
        if (first.empty()) {
          // The first level against the definition: entries within one step (rounding), the
          // padding rows zero, the scale and the shifts' sum as defined.
          CHECK(std::fabs(bias - shifts) <= 1e-4 * (1.0 + std::fabs(shifts)));
          if (range == 0.0) {
            CHECK_EQ(scale, 1.0f);
          } else {
            CHECK(std::fabs(scale - range / 255.0) <= 1e-5 * range);
          }
          for (int m = 0; m < nsub; ++m) {
            const double low = *std::min_element(rows.begin() + m * 16, rows.begin() + m * 16 + 16);
            for (int k = 0; k < 16; ++k) {
              const double want = (rows[static_cast<size_t>(m) * 16 + static_cast<size_t>(k)] - low) / scale;
              CHECK(std::fabs(bytes[m * 16 + k] - want) <= 0.51);
            }
          }
          for (int i = nsub * 16; i < nsub_pad * 16; ++i) CHECK_EQ(static_cast<int>(bytes[i]), 0);
          first.assign(bytes, bytes + nsub_pad * 16);
          first_scale = scale, first_bias = bias;
        } else {
          CHECK(std::equal(first.begin(), first.end(), bytes));
          CHECK_EQ(scale, first_scale);
          CHECK_EQ(bias, first_bias);
        }
      }
    }
  }
}
