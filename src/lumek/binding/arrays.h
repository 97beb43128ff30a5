// Array conversion and argument checks shared by the Python classes.
#pragma once

#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "lumek/common/check.h"
#include "lumek/common/parallel.h"

namespace lumek::py_binding {

namespace py = pybind11;

// Every array-like argument becomes a C-contiguous float32 array (copied unless it already is).
using FloatArray = py::array_t<float, py::array::c_style | py::array::forcecast>;

struct Shape {
  int64_t n;    // number of vectors
  int64_t dim;  // floats per vector
};

// (n, d) is n vectors of dimension d, (d) is one vector; anything else is refused.
inline Shape shape_of(const FloatArray& a) {
  check(a.ndim() == 1 || a.ndim() == 2,
        "Input vector data wrong shape. Number of dimensions %d. Data must be a 1D or 2D array.",
        static_cast<int>(a.ndim()));
  if (a.ndim() == 2) return {static_cast<int64_t>(a.shape(0)), static_cast<int64_t>(a.shape(1))};
  return {1, static_cast<int64_t>(a.shape(0))};
}

// Shape of a non-empty set of vectors whose counts fit the int32 fields of the core.
inline Shape nonempty_shape_of(const FloatArray& a, const char* what) {
  Shape s = shape_of(a);
  check(s.n > 0 && s.dim > 0, "%s is empty (shape %lld x %lld)", what, static_cast<long long>(s.n),
        static_cast<long long>(s.dim));
  check(s.n <= INT32_MAX && s.dim <= INT32_MAX, "%s is too large (%lld vectors of %lld floats)", what,
        static_cast<long long>(s.n), static_cast<long long>(s.dim));
  return s;
}

inline void check_dim(const Shape& s, int64_t dim, const char* what) {
  check(s.dim == dim, "%s has dimension %lld, expected %lld", what, static_cast<long long>(s.dim),
        static_cast<long long>(dim));
}

// The largest magnitude a value of a dim-dimensional vector may have: when every value of two
// such vectors stays within it, their squared L2 distance (at most 4 * dim * limit^2) and inner
// product stay below half the largest float32, so every distance the system computes is finite
// and ordered. sqrt(FLT_MAX / (8 * dim)): about 6.5e18 for one dimension, 5.8e17 for 128.
inline float max_abs_value(int64_t dim) {
  return static_cast<float>(std::sqrt(static_cast<double>(FLT_MAX) / (8.0 * static_cast<double>(dim < 1 ? 1 : dim))));
}

// Refuses NaN, infinite values and values beyond max_abs_value of the array's row length, in
// one pass over the data (a second one only to name the offending value).
inline void check_finite(const FloatArray& a, const char* what) {
  const float* p = a.data();
  const int64_t count = static_cast<int64_t>(a.size());
  const int64_t dim = a.ndim() == 2 ? static_cast<int64_t>(a.shape(1)) : a.ndim() == 1 ? static_cast<int64_t>(a.shape(0)) : 1;
  const float limit = max_abs_value(dim);
  // A count of the values out of range (NaN counts): summed like this, the loop runs on
  // vectors, where an and-ed flag kept it one value at a time. The count is 32-bit within a
  // chunk, so a vector holds as many counts as values (a 64-bit count took two vectors per one).
  constexpr int64_t kChunk = int64_t{1} << 20;
  int64_t bad = 0;
  for (int64_t start = 0; start < count; start += kChunk) {
    const int64_t end = std::min(count, start + kChunk);
    int32_t chunk_bad = 0;
    for (int64_t i = start; i < end; ++i) chunk_bad += !(std::fabs(p[i]) <= limit);
    bad += chunk_bad;
  }
  if (bad == 0) return;
  for (int64_t i = 0; i < count; ++i) {
    check(std::isfinite(p[i]), "%s holds a NaN or infinite value at flat index %lld", what,
          static_cast<long long>(i));
    check(std::fabs(p[i]) <= limit,
          "%s holds %g at flat index %lld: with %lld dimensions every value must lie within +-%g "
          "(sqrt(FLT_MAX / (8 * dim))), so that squared distances fit in float32",
          what, static_cast<double>(p[i]), static_cast<long long>(i), static_cast<long long>(dim),
          static_cast<double>(limit));
  }
}

// Refuses a thread count below 0 or above max_thread_count() (4 per hardware thread, at least
// 256) with ValueError; call it before any work or thread starts.
inline void check_num_threads(int num_threads) { check_thread_count(num_threads); }

// A non-zero thread count becomes the calling thread's OpenMP default and stays in force.
inline void apply_num_threads(int num_threads) {
  check_num_threads(num_threads);
  if (num_threads != 0) omp_set_num_threads(num_threads);
}

}  // namespace lumek::py_binding
