// Distinct random ids, shared by NN-descent and the searchers' tuning samples.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>

namespace lumek {

// Fills out[0..size) with `size` distinct ids in [0, N) drawn from `engine`. Requires N > size.
template <class Engine>
void GenRandom(Engine& engine, int* out, int size, int N) {
  const int64_t range = static_cast<int64_t>(N) - size;
  for (int i = 0; i < size; ++i)
    out[i] = static_cast<int>(static_cast<uint64_t>(static_cast<uint32_t>(engine())) % static_cast<uint64_t>(range));
  std::sort(out, out + size);
  for (int i = 1; i < size; ++i)
    if (out[i - 1] >= out[i]) out[i] = out[i - 1] + 1;
  const int off = static_cast<int>(static_cast<uint32_t>(engine()) % static_cast<uint32_t>(N));
  for (int i = 0; i < size; ++i) out[i] = static_cast<int>((static_cast<int64_t>(out[i]) + off) % N);
}

}  // namespace lumek
