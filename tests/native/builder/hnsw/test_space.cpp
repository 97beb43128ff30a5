/*
 * Checks the distance functions and parameters that the hnswlib spaces hand out. The first test
 * pins the sign and scale of the inner-product distance on one vector. The second requires both
 * spaces to equal the reference kernels bit for bit.
 */
#include <vector>

#include "../../harness.h"
#include "lumek/builder/hnsw/space.h"
#include "lumek/simd/distance.h"

LUMEK_TEST(hnsw_space_inner_product_of_self_is_minus_squared_norm) {
  const std::vector<float> v = {1.5f, -2.0f, 0.5f, 3.0f, 1.0f, -1.0f, 2.0f, 0.25f, 4.0f, -0.5f, 1.0f};
  hnswlib::InnerProductSpace ip(v.size());
  float norm2 = 0;
  for (float x : v) norm2 += x * x;
  const float self = ip.get_dist_func()(v.data(), v.data(), ip.get_dist_func_param());
  CHECK(self < 0);
  // The squared norm is 38.8125, so the distance must lie within about 0.004 of -38.8125. A form
  // such as 1 - <v, v> would be off by 1 and fail.
  CHECK(std::abs(self + norm2) <= 1e-4f * norm2);
  CHECK_EQ(ip.get_data_size(), v.size() * sizeof(float));
  CHECK_EQ(*static_cast<const size_t*>(ip.get_dist_func_param()), v.size());
}

LUMEK_TEST(hnsw_space_distances_match_the_float_kernels) {
  std::vector<float> a(37), b(37);
  for (int i = 0; i < 37; ++i) {
    a[i] = 0.1f * static_cast<float>(i) - 1.0f;
    b[i] = 0.7f - 0.05f * static_cast<float>(i * i % 11);
  }
  hnswlib::L2Space l2(a.size());
  hnswlib::InnerProductSpace ip(a.size());
  CHECK_EQ(l2.get_dist_func()(a.data(), b.data(), l2.get_dist_func_param()), lumek::L2SqrRef(a.data(), b.data(), 37));
  CHECK_EQ(ip.get_dist_func()(a.data(), b.data(), ip.get_dist_func_param()), lumek::InvIPRef(a.data(), b.data(), 37));
  // Zero dimensions: both distances are 0.
  hnswlib::InnerProductSpace ip0(0);
  hnswlib::L2Space l20(0);
  CHECK_EQ(ip0.get_dist_func()(a.data(), b.data(), ip0.get_dist_func_param()), 0.0f);
  CHECK_EQ(l20.get_dist_func()(a.data(), b.data(), l20.get_dist_func_param()), 0.0f);
}
