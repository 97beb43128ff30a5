#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/builder/compact_vectors.h"

using lumek::CompactVectors;
using lumek::Metric;

// Byte-valued data (unsigned and signed) is kept as bytes, and its tiles give the exact
// distances of the original floats for both metrics: equal, here, to the float kernels', whose
// sums are all exact at these sizes. Anything else leaves the copy inactive.
LUMEK_TEST(compact_vectors_give_exact_distances_of_byte_data_only) {
  const int n = 37, dim = 29;  // odd sizes: the kernel tails run too
  std::mt19937 rng(11);
  std::vector<float> u8(n * dim), i8(n * dim);
  for (int i = 0; i < n * dim; ++i) {
    u8[i] = static_cast<float>(rng() % 256);
    i8[i] = static_cast<float>(static_cast<int>(rng() % 256) - 128);
  }
  for (int k = 0; k < dim; ++k) {  // extreme rows
    u8[k] = 255.0f;
    i8[k] = -128.0f;
    i8[dim + k] = 127.0f;
  }
  const lumek::KernelTable& kern = lumek::kernels();
  std::vector<int> ids(n);
  for (int i = 0; i < n; ++i) ids[i] = n - 1 - i;
  for (const std::vector<float>* data : {&u8, &i8}) {
    for (Metric metric : {Metric::L2, Metric::IP}) {
      CompactVectors compact(data->data(), n, dim, metric);
      CHECK(compact.active());
      std::vector<float> out(static_cast<size_t>(3) * n);
      compact.tile(ids.data(), 3, ids.data(), n, out.data());
      for (int i = 0; i < 3; ++i)
        for (int j = 0; j < n; ++j) {
          const float* a = data->data() + static_cast<size_t>(ids[i]) * dim;
          const float* b = data->data() + static_cast<size_t>(ids[j]) * dim;
          double exact = 0.0;
          for (int k = 0; k < dim; ++k) exact += metric == Metric::L2 ? (a[k] - b[k]) * (a[k] - b[k]) : -a[k] * b[k];
          const float got = out[static_cast<size_t>(i) * n + j];
          CHECK_EQ(got, static_cast<float>(exact));
          CHECK_EQ(got, metric == Metric::L2 ? kern.l2(a, b, dim) : kern.inv_ip(a, b, dim));
        }
    }
  }
  const float spoilers[] = {0.5f, 256.0f, -129.0f, -0.0f, 1e9f, std::numeric_limits<float>::quiet_NaN()};
  for (float spoiler : spoilers) {
    std::vector<float> data = u8;
    data[n * dim / 2] = spoiler;
    CHECK(!CompactVectors(data.data(), n, dim, Metric::L2).active());
  }
  // Values of both signs beyond one form: negative and above 127.
  std::vector<float> mixed = u8;
  mixed[0] = -1.0f;
  mixed[1] = 200.0f;
  CHECK(!CompactVectors(mixed.data(), n, dim, Metric::L2).active());
  // Too long for exact 32-bit sums.
  const int64_t long_dim = lumek::kByteTileMaxDim + 1;
  std::vector<float> wide(static_cast<size_t>(2 * long_dim), 1.0f);
  CHECK(!CompactVectors(wide.data(), 2, long_dim, Metric::L2).active());
  CHECK(CompactVectors(wide.data(), 2, long_dim - 1, Metric::L2).active());
}
