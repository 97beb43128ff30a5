// The node blocks of the fast-scan level: each node's block holds its neighbour ids and, right
// after them, its neighbours' codes laid out for fast-scan groups of 32, so expanding a node
// reads one contiguous block and scores all its neighbours without touching theirs.
#pragma once

#include <cstdint>
#include <vector>

#include "lumek/common/memory.h"
#include "lumek/quant/pq4_codebook.h"

namespace lumek {

class PQ4Blocks {
 public:
  static constexpr int kGroup = 32;  // codes scored per group

  PQ4Blocks() = default;
  // n blocks of `slots` neighbours (a multiple of kGroup) whose codes span nsub sub-spaces
  // (padded, a multiple of 4): slots int32 ids (-1 past the last neighbour), then per 32 slots
  // one group: 16 * nsub bytes of nibbles (see fastscan_group), 32 coarse-centroid bytes and 32
  // float extra terms. Blocks start on 64-byte boundaries.
  PQ4Blocks(int n, int slots, int nsub);

  int slots() const { return slots_; }
  int64_t block_bytes() const { return block_bytes_; }
  int64_t nibble_bytes() const { return 16 * static_cast<int64_t>(nsub_); }
  int64_t group_bytes() const { return nibble_bytes() + kGroup + kGroup * 4; }

  const char* block(int u) const { return store_.get() + static_cast<int64_t>(u) * block_bytes_; }
  const int* ids(int u) const { return reinterpret_cast<const int*>(block(u)); }
  const uint8_t* nibbles(int u, int g) const {
    return reinterpret_cast<const uint8_t*>(block(u)) + ids_bytes_ + g * group_bytes();
  }
  const uint8_t* coarse(int u, int g) const { return nibbles(u, g) + nibble_bytes(); }
  const float* extra(int u, int g) const { return reinterpret_cast<const float*>(coarse(u, g) + kGroup); }

  // Writes node u's block: its neighbours row[0 .. count) (count <= slots) and their codes
  // (code v: nibbles at codes.nibbles + v * nsub, codes.coarse[v], codes.extra[v]).
  void set(int u, const int* row, int count, const PQ4Codebook::Code& codes);

 private:
  int slots_ = 0;
  int nsub_ = 0;
  int64_t ids_bytes_ = 0;
  int64_t block_bytes_ = 0;
  free_ptr<char> store_;
};

}  // namespace lumek
