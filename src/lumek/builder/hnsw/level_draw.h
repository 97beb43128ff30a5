// The level of a new element of a hierarchical graph, shared by the builder and by insertion
// into a built index so that both follow one distribution.
#pragma once

#include <cmath>
#include <cstdint>

namespace lumek {

// Two successive outputs of a minimal-standard engine (multiplier 16807, modulus 2^31 - 1) make
// one double u in (0, 1); the level is floor(-ln(u) * level_mult), level_mult = 1 / ln(M). The
// engine never yields 1 twice in a row, so u > 0 and the logarithm is finite.
inline int level_from_draws(uint32_t g1, uint32_t g2, double level_mult) {
  const double range = 2147483646.0;
  double u = (static_cast<double>(g1 - 1) + static_cast<double>(g2 - 1) * range) / (range * range);
  if (!(u < 1.0)) u = 1.0 - 0x1p-53;
  return static_cast<int>(-std::log(u) * level_mult);
}

}  // namespace lumek
