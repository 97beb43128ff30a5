#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/builder/compact_vectors.h"

using lumek::CompactVectors;

namespace {

bool same_bits(const float* a, const float* b, size_t n) { return std::memcmp(a, b, n * sizeof(float)) == 0; }

}  // namespace

// Byte-valued data is kept as bytes and widens back bit for bit; anything else leaves the
// copy inactive.
LUMEK_TEST(compact_vectors_keep_exact_byte_data_only) {
  const int n = 37, dim = 29;  // odd sizes: the widening tails run too
  std::mt19937 rng(11);
  std::vector<float> u8(n * dim), i8(n * dim);
  for (int i = 0; i < n * dim; ++i) {
    u8[i] = static_cast<float>(rng() % 256);
    i8[i] = static_cast<float>(static_cast<int>(rng() % 256) - 128);
  }
  u8[5] = 255.0f;
  i8[7] = -128.0f;
  for (const std::vector<float>* data : {&u8, &i8}) {
    CompactVectors compact(data->data(), n, dim);
    CHECK(compact.active());
    std::vector<float> out(dim);
    for (int id = 0; id < n; ++id) {
      compact.widen(id, out.data());
      CHECK(same_bits(out.data(), data->data() + static_cast<size_t>(id) * dim, dim));
    }
  }
  const float spoilers[] = {0.5f, 256.0f, -129.0f, -0.0f, 1e9f, std::numeric_limits<float>::quiet_NaN()};
  for (float spoiler : spoilers) {
    std::vector<float> data = u8;
    data[n * dim / 2] = spoiler;
    CHECK(!CompactVectors(data.data(), n, dim).active());
  }
  // Values of both signs beyond one form: negative and above 127.
  std::vector<float> mixed = u8;
  mixed[0] = -1.0f;
  mixed[1] = 200.0f;
  CHECK(!CompactVectors(mixed.data(), n, dim).active());
}
