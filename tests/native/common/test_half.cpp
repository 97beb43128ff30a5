#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "../harness.h"
#include "lumek/common/half.h"

namespace {

uint32_t bits_of(float f) {
  uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// The value of a finite half from its fields, in double.
double half_value(uint16_t h) {
  const int exp = (h >> 10) & 0x1f, mant = h & 0x3ff;
  const double mag = exp == 0 ? std::ldexp(mant, -24) : std::ldexp(1024 + mant, exp - 25);
  return (h & 0x8000) != 0 ? -mag : mag;
}

}  // namespace

// Every half widens to its exact value and narrows back to itself; values between two neighbours
// round to the nearer, ties to the even one; past the largest half they become infinity.
LUMEK_TEST(half_conversions_are_exact_and_round_to_nearest_even) {
  for (uint32_t h = 0; h < 0x10000; ++h) {
    const uint16_t v = static_cast<uint16_t>(h);
    const float f = lumek::half_to_float(v);
    if (((h >> 10) & 0x1f) == 0x1f) {
      CHECK(((h & 0x3ff) == 0) ? std::isinf(f) : std::isnan(f));
      CHECK_EQ(std::signbit(f), (h & 0x8000) != 0);
      if ((h & 0x3ff) == 0) CHECK_EQ(lumek::float_to_half(f), v);
      continue;
    }
    CHECK_EQ(static_cast<double>(f), half_value(v));
    CHECK_EQ(lumek::float_to_half(f), v);
    // Rounding between v and the next half of larger magnitude (both finite, same sign).
    const uint16_t next = static_cast<uint16_t>(h + 1);
    if ((h & 0x7fff) >= 0x7bff) continue;
    const double lo = half_value(v), hi = half_value(next), mid = (lo + hi) / 2;
    const uint16_t even = (h & 1) == 0 ? v : next;
    CHECK_EQ(lumek::float_to_half(static_cast<float>(mid)), even);
    CHECK_EQ(lumek::float_to_half(std::nextafter(static_cast<float>(mid), 0.0f)), v);
    CHECK_EQ(lumek::float_to_half(std::nextafter(static_cast<float>(mid), static_cast<float>(2 * hi))), next);
  }
  const float inf = std::numeric_limits<float>::infinity();
  CHECK_EQ(lumek::float_to_half(65504.0f), uint16_t{0x7bff});
  CHECK_EQ(lumek::float_to_half(65519.99f), uint16_t{0x7bff});
  CHECK_EQ(lumek::float_to_half(65520.0f), uint16_t{0x7c00});
  CHECK_EQ(lumek::float_to_half(-1e30f), uint16_t{0xfc00});
  CHECK_EQ(lumek::float_to_half(inf), uint16_t{0x7c00});
  CHECK(std::isnan(lumek::half_to_float(lumek::float_to_half(std::numeric_limits<float>::quiet_NaN()))));
  // Below half the least subnormal, zero of the same sign; just above it, the least subnormal.
  CHECK_EQ(lumek::float_to_half(std::ldexp(1.0f, -26)), uint16_t{0});
  CHECK_EQ(lumek::float_to_half(-std::ldexp(1.0f, -26)), uint16_t{0x8000});
  CHECK_EQ(lumek::float_to_half(std::ldexp(1.0f, -25)), uint16_t{0});  // a tie, to even zero
  CHECK_EQ(lumek::float_to_half(std::nextafter(std::ldexp(1.0f, -25), 1.0f)), uint16_t{1});
  CHECK_EQ(bits_of(lumek::half_to_float(0x8000)), 0x80000000u);
}
