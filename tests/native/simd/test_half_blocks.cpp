#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/common/half.h"
#include "lumek/simd/distance.h"

// Negated dot products with half-precision rows, 16 per block dimension-major: every level
// returns the same floats bit for bit, and they are the definition's (the rows' halves widened
// exactly) up to float rounding.
LUMEK_TEST(half_block_kernels_are_the_same_on_every_level_and_follow_their_definition) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  // Block counts that leave the four- and two-block passes a remainder, and dimensions of one,
  // odd and image-sized rows.
  struct Case {
    int nblocks, dim;
  };
  const Case cases[] = {{1, 1}, {3, 7}, {5, 128}, {8, 33}, {2, 784}};
  for (const Case& c : cases) {
    const size_t rows = static_cast<size_t>(c.nblocks) * 16;
    std::vector<float> query(static_cast<size_t>(c.dim));
    std::vector<uint16_t> blocks(rows * static_cast<size_t>(c.dim));
    for (float& x : query) x = u(rng);
    for (uint16_t& h : blocks) h = lumek::float_to_half(u(rng));
    {
      std::vector<float> first;
      for (lumek::Isa isa : {lumek::Isa::Generic, lumek::Isa::AVX2, lumek::Isa::AVX512}) {
        if (static_cast<int>(isa) > static_cast<int>(lumek::cpu_isa())) continue;
        const lumek::KernelTable& k = lumek::kernel_table(isa);
        std::vector<float> out(rows, -1.0f);
        k.inv_ip_half_blocks(query.data(), blocks.data(), c.nblocks, c.dim, out.data());
        if (first.empty()) {
          for (size_t r = 0; r < rows; ++r) {
            double want = 0.0, size = 0.0;
            for (int d = 0; d < c.dim; ++d) {
              const double x = lumek::half_to_float(blocks[((r / 16) * static_cast<size_t>(c.dim) + static_cast<size_t>(d)) * 16 + r % 16]);
              const double q = query[static_cast<size_t>(d)];
              want += -q * x;
              size += std::fabs(q * x);
            }
            CHECK(std::fabs(out[r] - want) <= 1e-5 * (size + 1.0));
          }
          first = out;
        } else {
          CHECK(out == first);
        }
      }
    }
  }
}
