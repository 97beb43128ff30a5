// Whether float data is really bytes: pixels and byte-quantised features arrive as floats whose
// every value is the exact float of an unsigned or a signed byte. Such data can be kept and read
// as one byte per value without changing a single distance.
#pragma once

#include <cstdint>

namespace lumek {

struct ByteForms {
  bool u8 = false;  // every value is the float of an unsigned byte (0 .. 255)
  bool i8 = false;  // every value is the float of a signed byte (-128 .. 127)
};

// The byte forms all `count` values share (negative zero and non-finite values share none);
// parallel over OpenMP threads.
ByteForms byte_forms(const float* data, int64_t count);

}  // namespace lumek
