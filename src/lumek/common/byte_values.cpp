#include "lumek/common/byte_values.h"

#include <cstring>

namespace lumek {

namespace {

uint32_t bits(float v) {
  uint32_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// Whether v is exactly (sign of zero included) the float of an unsigned / a signed byte.
bool is_u8(float v) { return v >= 0.0f && v <= 255.0f && bits(static_cast<float>(static_cast<uint8_t>(v))) == bits(v); }
bool is_i8(float v) {
  return v >= -128.0f && v <= 127.0f && bits(static_cast<float>(static_cast<int8_t>(v))) == bits(v);
}

}  // namespace

ByteForms byte_forms(const float* data, int64_t count) {
  bool u8 = true, i8 = true;
#pragma omp parallel for schedule(static) reduction(&& : u8, i8)
  for (int64_t i = 0; i < count; ++i) {
    u8 = u8 && is_u8(data[i]);
    i8 = i8 && is_i8(data[i]);
  }
  return {u8, i8};
}

}  // namespace lumek
