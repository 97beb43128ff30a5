#include "lumek/quant/pq4_blocks.h"

#include <cstring>

#include "lumek/common/check.h"

namespace lumek {

PQ4Blocks::PQ4Blocks(int n, int slots, int nsub) : slots_(slots), nsub_(nsub) {
  check(slots > 0 && slots % kGroup == 0 && nsub > 0 && nsub % 4 == 0, "bad fast-scan block shape (%d slots, %d sub-spaces)",
        slots, nsub);
  ids_bytes_ = static_cast<int64_t>(slots) * 4;
  const int64_t raw = ids_bytes_ + static_cast<int64_t>(slots / kGroup) * group_bytes();
  block_bytes_ = (raw + 63) / 64 * 64;
  store_ = alloc_code_store(n, block_bytes_);
}

void PQ4Blocks::set(int u, const int* row, int count, const PQ4Codebook::Code& codes) {
  char* b = store_.get() + static_cast<int64_t>(u) * block_bytes_;
  int* ids = reinterpret_cast<int*>(b);
  for (int s = 0; s < slots_; ++s) ids[s] = s < count ? row[s] : -1;
  std::memset(b + ids_bytes_, 0, static_cast<size_t>(slots_ / kGroup) * static_cast<size_t>(group_bytes()));
  for (int s = 0; s < count; ++s) {
    const int v = row[s];
    uint8_t* g = reinterpret_cast<uint8_t*>(b + ids_bytes_ + (s / kGroup) * group_bytes());
    const int j = s % kGroup;
    const int shift = j < 16 ? 0 : 4;
    const uint8_t* code = codes.nibbles + static_cast<int64_t>(v) * nsub_;
    for (int m = 0; m < nsub_; ++m) g[16 * m + (j & 15)] = static_cast<uint8_t>(g[16 * m + (j & 15)] | (code[m] << shift));
    g[nibble_bytes() + j] = codes.coarse[v];
    std::memcpy(g + nibble_bytes() + kGroup + 4 * j, &codes.extra[v], sizeof(float));
  }
}

}  // namespace lumek
