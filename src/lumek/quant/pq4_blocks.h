// The node blocks of the fast-scan level: each node's block holds its neighbours in groups of
// 16, each group their ids and, right after them, their codes laid out for one fast-scan pass, so
// expanding a node reads one contiguous block and scores all its neighbours without touching
// theirs. A block holds as many groups as its row needs, so short rows stay short.
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lumek/common/memory.h"
#include "lumek/quant/pq4_codebook.h"

namespace lumek {

class PQ4Blocks {
 public:
  static constexpr int kGroup = 16;  // codes scored per group

  // What a group holds besides its codes, and so its header (64-byte lines, in this order):
  //   kOneCell   (data in one coarse cell): 16 int32 ids (-1 past the last neighbour), 16 float
  //              extra terms;
  //   kCells     (data in several cells): ids, 16 coarse-centroid bytes, extra terms, 16 float
  //              centred terms;
  //   kMembers   (a cell's own members, scored only from the table centred on it, whose ids
  //              follow from where the cell's range starts): centred terms alone.
  // Then 8 * nsub bytes of nibbles (see fastscan_group). What a reader uses per code after the
  // scan sits in the lines it touches first, which a block prefetch issues first.
  enum class Layout { kOneCell, kCells, kMembers };

  // Groups a row of `count` neighbours takes.
  static int groups_for(int count) { return (count + kGroup - 1) / kGroup; }
  static int64_t nibble_offset(Layout layout) { return layout == Layout::kCells ? 256 : layout == Layout::kOneCell ? 128 : 64; }
  static int64_t group_bytes_for(int nsub, Layout layout) { return nibble_offset(layout) + 8 * static_cast<int64_t>(nsub); }

  PQ4Blocks() = default;
  // Blocks of counts.size() nodes, node u holding groups_for(counts[u]) groups, laid out as given.
  PQ4Blocks(const std::vector<int>& counts, int nsub, Layout layout);

  int64_t group_bytes() const { return group_bytes_; }
  int groups(int u) const { return static_cast<int>(first_[static_cast<size_t>(u) + 1] - first_[static_cast<size_t>(u)]); }
  int64_t total_groups() const { return first_.back(); }

  // Loads where node u's groups start, ahead of a later group(u, ...).
  void prefetch_index(int u) const { prefetch_line(first_.data() + u); }
  // Loads the first `groups` groups of node u's block, every 64-byte line of them.
  void prefetch(int u, int groups) const {
    mem_prefetch_all(group(u, 0), groups * group_bytes_ / 64);
  }
  // Group g of node u and its parts; groups start on 64-byte boundaries.
  const char* group(int u, int g) const {
    return store_.get() + (first_[static_cast<size_t>(u)] + g) * group_bytes_;
  }
  // Not in kMembers groups.
  static const int* ids(const char* group) { return reinterpret_cast<const int*>(group); }
  const float* extra(const char* group) const { return reinterpret_cast<const float*>(group + (layout_ == Layout::kCells ? 128 : 64)); }
  // Only in kCells groups.
  static const uint8_t* coarse(const char* group) { return reinterpret_cast<const uint8_t*>(group + 64); }
  // Not in kOneCell groups.
  const float* centred(const char* group) const { return reinterpret_cast<const float*>(group + (layout_ == Layout::kCells ? 192 : 0)); }
  const uint8_t* nibbles(const char* group) const { return reinterpret_cast<const uint8_t*>(group + nibble_offset_); }
  Layout layout() const { return layout_; }
  // The bytes the blocks and their index take.
  size_t memory_bytes() const {
    return (store_ ? huge_block_bytes(static_cast<size_t>(first_.back() * group_bytes_)) : 0) + capacity_bytes(first_);
  }

  // Writes node u's block: its neighbours row[0 .. count) (the count given at construction) and
  // their codes (code v: nibbles at codes.nibbles + v * nsub, and what the layout holds of
  // codes.coarse[v], codes.extra[v] and codes.centred[v]).
  void set(int u, const int* row, int count, const PQ4Codebook::Code& codes);

 private:
  int nsub_ = 0;
  Layout layout_ = Layout::kOneCell;
  int64_t nibble_offset_ = 0;
  int64_t group_bytes_ = 0;
  std::vector<int64_t> first_;  // node u's groups are first_[u] .. first_[u + 1]
  free_ptr<char> store_;
};

}  // namespace lumek
