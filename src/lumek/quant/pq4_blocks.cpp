/*
 * Packs each node's neighbour codes into fixed-size groups inside one shared allocation. The
 * constructor sizes every node's run of groups from its neighbour count, and set() later fills one
 * node's run from a codebook. The layout decides which per-neighbour fields exist beside the
 * nibbles.
 */
#include "lumek/quant/pq4_blocks.h"

#include <cstring>

#include "lumek/common/check.h"

namespace lumek {

PQ4Blocks::PQ4Blocks(const std::vector<int>& counts, int nsub, Layout layout)
    : nsub_(nsub), layout_(layout), nibble_offset_(nibble_offset(layout)), group_bytes_(group_bytes_for(nsub, layout)) {
  check(nsub > 0 && nsub % 8 == 0, "bad fast-scan block shape (%d sub-spaces)", nsub);
  // Running totals of groups: nodes taking 2, 0 and 3 groups give 0, 2, 2, 5, so node u owns
  // groups first_[u] up to first_[u + 1].
  first_.assign(counts.size() + 1, 0);
  for (size_t u = 0; u < counts.size(); ++u) {
    check(counts[u] >= 0, "node %zu has a negative neighbour count %d", u, counts[u]);
    first_[u + 1] = first_[u] + groups_for(counts[u]);
  }
  // Ids start as -1 (empty slots); codes, stored terms and coarse bytes as zeros.
  store_ = free_ptr<char>(static_cast<char*>(alloc_huge_zeroed(static_cast<size_t>(first_.back() * group_bytes_))));
  // Shared by the threads, so that the pages' first writes (where the system zeroes them) are too.
  if (layout != Layout::kMembers) {
    const int64_t groups = first_.back();
#pragma omp parallel for schedule(static)
    // Bytes of 0xFF read as int32 -1, and 64 of them cover sixteen ids.
    for (int64_t g = 0; g < groups; ++g) std::memset(store_.get() + g * group_bytes_, 0xFF, 64);
  }
}

void PQ4Blocks::set(int u, const int* row, int count, const PQ4Codebook::Code& codes) {
  // Only the group count is compared, so a different count filling equally many groups passes.
  check(count >= 0 && groups_for(count) == groups(u), "node %d's block holds %d groups, not the %d that %d neighbours take", u,
        groups(u), groups_for(count), count);
  for (int s = 0; s < count; ++s) {
    char* group = store_.get() + (first_[static_cast<size_t>(u)] + s / kGroup) * group_bytes_;
    const int j = s % kGroup;
    // Must be a real id, not -1, because it indexes the codebook arrays directly.
    const int v = row[s];
    if (layout_ != Layout::kMembers) reinterpret_cast<int*>(group)[j] = v;
    uint8_t* nib = reinterpret_cast<uint8_t*>(group) + nibble_offset_;
    const uint8_t* code = codes.nibbles + static_cast<int64_t>(v) * nsub_;
    for (int m = 0; m < nsub_; ++m) PQ4Codebook::put_nibble(nib, m, j, code[m]);
    if (layout_ != Layout::kMembers) std::memcpy(const_cast<float*>(extra(group)) + j, &codes.extra[v], sizeof(float));
    // Coarse bytes start right after the 64 bytes of ids.
    if (layout_ == Layout::kCells) group[64 + j] = static_cast<char>(codes.coarse[v]);
    if (layout_ != Layout::kOneCell) std::memcpy(const_cast<float*>(centred(group)) + j, &codes.centred[v], sizeof(float));
  }
}

}  // namespace lumek
