// IEEE 754 half precision (binary16) in portable code: the exact widening to float, and the
// narrowing from float rounded to nearest, ties to even, as the F16C instructions do. Used where
// a table is stored at half the bytes and read back on any instruction-set level.
#pragma once

#include <cstdint>
#include <cstring>

namespace lumek {

inline float half_to_float(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
  const uint32_t exp = (h >> 10) & 0x1fu;
  const uint32_t mant = h & 0x3ffu;
  uint32_t bits;
  if (exp == 0x1fu) {
    bits = sign | 0x7f800000u | (mant << 13);  // infinity, or NaN with its payload
  } else if (exp != 0) {
    bits = sign | ((exp + 112u) << 23) | (mant << 13);  // rebias 15 -> 127
  } else {
    // Zero or subnormal: mant * 2^-24, exact in float.
    float f = static_cast<float>(mant) * (1.0f / 16777216.0f);
    std::memcpy(&bits, &f, sizeof bits);
    bits |= sign;
  }
  float out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}

inline uint16_t float_to_half(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000u);
  const uint32_t abs = bits & 0x7fffffffu;
  if (abs >= 0x7f800000u) {  // infinity or NaN (kept quiet)
    return static_cast<uint16_t>(sign | 0x7c00u | (abs > 0x7f800000u ? 0x200u | ((abs >> 13) & 0x3ffu) : 0u));
  }
  if (abs >= 0x477ff000u) return static_cast<uint16_t>(sign | 0x7c00u);  // rounds past the largest half, 65504
  const int exp = static_cast<int>(abs >> 23) - 127;
  if (exp >= -14) {
    // Normal: drop 13 mantissa bits, rounding to nearest even (a carry may bump the exponent).
    const uint32_t m = abs - (112u << 23);  // rebias 127 -> 15, still 13 bits too wide
    const uint32_t round = 0xfffu + ((m >> 13) & 1u);
    return static_cast<uint16_t>(sign | ((m + round) >> 13));
  }
  if (exp < -25) return sign;  // below half the least subnormal: rounds to zero
  // Subnormal: the value in units of 2^-24, rounded to nearest even.
  const uint32_t mant = (abs & 0x7fffffu) | 0x800000u;  // implicit bit made explicit
  const int shift = -exp - 1;                           // 14 .. 24 bits to drop past 2^-24 units
  const uint32_t kept = mant >> shift;
  const uint32_t rest = mant & ((1u << shift) - 1u);
  const uint32_t half_unit = 1u << (shift - 1);
  const uint32_t up = rest > half_unit || (rest == half_unit && (kept & 1u) != 0) ? 1u : 0u;
  return static_cast<uint16_t>(sign | (kept + up));
}

}  // namespace lumek
