// Distance spaces of the hierarchical index: a vector size and a distance function with its
// parameter. The distance functions forward to the float kernels of the instruction-set level
// that was active when the space was made, so the choice happens once per space.
#pragma once

#include <cstddef>

#include "lumek/simd/distance.h"

namespace hnswlib {

using DISTFUNC = float (*)(const void* a, const void* b, const void* param);

template <typename dist_t>
class SpaceInterface {
 public:
  virtual size_t get_data_size() = 0;
  virtual DISTFUNC get_dist_func() = 0;
  virtual const void* get_dist_func_param() = 0;
  virtual ~SpaceInterface() = default;
};

// The parameter handed to the distance functions. `dim` comes first, so a pointer to the
// parameter is also a pointer to the dimension.
struct DistParam {
  size_t dim;
  lumek::DistFn kernel;
};

inline float apply_kernel(const void* a, const void* b, const void* param) {
  const auto* p = static_cast<const DistParam*>(param);
  return p->kernel(static_cast<const float*>(a), static_cast<const float*>(b), static_cast<int>(p->dim));
}

// Sum of (a_i - b_i)^2 over the param->dim float32 components.
inline float L2Sqr(const void* a, const void* b, const void* param) { return apply_kernel(a, b, param); }

// The negated dot product -(sum of a_i * b_i); 0 for dim 0.
inline float IPSqr(const void* a, const void* b, const void* param) { return apply_kernel(a, b, param); }

// A space over dim float32 components whose distance calls one fast kernel chosen at construction.
class KernelSpace : public SpaceInterface<float> {
 public:
  KernelSpace(size_t dim, lumek::DistFn kernel, DISTFUNC func)
      : param_{dim, kernel}, func_(func), data_size_(dim * sizeof(float)) {}
  size_t get_data_size() override { return data_size_; }
  DISTFUNC get_dist_func() override { return func_; }
  const void* get_dist_func_param() override { return &param_; }

 private:
  DistParam param_;
  DISTFUNC func_;
  size_t data_size_;
};

class L2Space : public KernelSpace {
 public:
  explicit L2Space(size_t dim) : KernelSpace(dim, lumek::kernels().l2, &L2Sqr) {}
};

class InnerProductSpace : public KernelSpace {
 public:
  explicit InnerProductSpace(size_t dim) : KernelSpace(dim, lumek::kernels().inv_ip, &IPSqr) {}
};

}  // namespace hnswlib
