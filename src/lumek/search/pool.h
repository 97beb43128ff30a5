// Per-search state of the graph walk: the sorted candidate pool, the visited set with lazily
// cleared blocks, and the bounded pool that re-ranking fills.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "lumek/common/candidate.h"
#include "lumek/common/memory.h"

namespace lumek::searcher {

// A pool entry. Bit 31 of id is the "checked" flag (the entry has been expanded).
template <class T>
using Neighbor = Candidate<T>;

constexpr int kCheckedBit = static_cast<int>(0x80000000u);
constexpr int kIdMask = 0x7fffffff;

// Visited set over node ids [0, nb): one bit per id, in 512-id blocks (64 bytes each) that are
// zeroed on their first set(), so creating the set costs only the block-flag array. One per
// search; the builders reuse theirs across searches instead (NodeFlags, VisitedList). Block names
// the machine word the set is built for; the layout is bytes either way.
template <class Block = unsigned long>
class Bitset {
 public:
  uint8_t* bits = nullptr;
  int bits_bytes = 0;
  static constexpr int kBlockBytes = 64;
  int block_bytes = kBlockBytes;
  int block_shift = 9;
  int flag_bytes = 0;
  uint8_t* block_flags = nullptr;

  explicit Bitset(int nb) { reset(nb); }
  Bitset(const Bitset&) = delete;
  Bitset& operator=(const Bitset&) = delete;
  ~Bitset() {
    delete[] bits;
    delete[] block_flags;
  }

  // Empties the set and sizes it for ids [0, nb), keeping its memory when that is large enough:
  // a set reused across searches costs only the zeroing of its block flags.
  void reset(int nb) {
    const int64_t words = (static_cast<int64_t>(nb) + 63) / 64;
    const int need_bits = static_cast<int>(words * 64);
    // Whole 32-bit words, so a vector walk can gather a block's flag as part of one.
    const int need_flags = static_cast<int>((words / 8 + 1 + 3) / 4 * 4);
    if (bits == nullptr || need_bits > bits_bytes) {
      auto* fresh = new uint8_t[static_cast<size_t>(need_bits)];
      delete[] bits;
      bits = fresh;
      bits_bytes = need_bits;
    }
    if (block_flags == nullptr || need_flags > flag_bytes) {
      auto* fresh = new uint8_t[static_cast<size_t>(need_flags)];
      delete[] block_flags;
      block_flags = fresh;
      flag_bytes = need_flags;
    }
    std::memset(block_flags, 0, static_cast<size_t>(need_flags));
  }

  void set(int i) {
    clear_once(i >> block_shift);
    bits[i >> 3] = static_cast<uint8_t>(bits[i >> 3] | (1u << (i & 7)));
  }

  // Sets ids [first, last): the blocks they touch are zeroed once, the whole bytes written at once.
  void set_range(int first, int last) {
    if (first >= last) return;
    for (int b = first >> block_shift; b <= (last - 1) >> block_shift; ++b) clear_once(b);
    int i = first;
    for (; i < last && (i & 7) != 0; ++i) bits[i >> 3] = static_cast<uint8_t>(bits[i >> 3] | (1u << (i & 7)));
    const int whole = (last - i) >> 3;
    if (whole > 0) {
      std::memset(bits + (i >> 3), 0xff, static_cast<size_t>(whole));
      i += whole * 8;
    }
    for (; i < last; ++i) bits[i >> 3] = static_cast<uint8_t>(bits[i >> 3] | (1u << (i & 7)));
  }

  // Zeroes block b's bits on its first touch and flags it.
  void clear_once(int b) {
    const uint8_t mask = static_cast<uint8_t>(1u << (b & 7));
    if ((block_flags[b >> 3] & mask) == 0) {
      block_flags[b >> 3] = static_cast<uint8_t>(block_flags[b >> 3] | mask);
      // A constant length: the compiler zeroes the line inline instead of calling memset.
      std::memset(bits + static_cast<size_t>(b) * static_cast<size_t>(kBlockBytes), 0, kBlockBytes);
    }
  }

  bool get(int i) const {
    const int b = i >> block_shift;
    if ((block_flags[b >> 3] & (1u << (b & 7))) == 0) return false;
    return (bits[i >> 3] & (1u << (i & 7))) != 0;
  }
};

// The candidate pool of one search: data[0, size) sorted by distance (equal distances in
// insertion order), capacity entries plus a spare slot that receives the entry a full pool
// drops; cur is the first unchecked entry (or size).
template <class T>
class LinearPool {
 public:
  int nb;
  int size = 0;
  int cur = 0;
  int capacity;
  std::vector<Neighbor<T>, align_alloc<Neighbor<T>>> data;
  Bitset<unsigned long> vis;

  // k, the caller's result count, does not size anything. The capacity is at most nb: no walk
  // can hold more distinct nodes, so a larger request is served (and allocated) as nb.
  LinearPool(int nb_, int capacity_, int /*k*/)
      : nb(nb_), capacity(capacity_ < nb_ ? capacity_ : nb_), data(static_cast<size_t>(capacity) + 1), vis(nb_) {}

  // Empties the pool for a new search over nb nodes, as a pool constructed with these arguments
  // would be, reusing its memory: a per-thread pool then allocates nothing per query.
  void reset(int nb_, int capacity_) {
    nb = nb_;
    size = cur = 0;
    capacity = capacity_ < nb_ ? capacity_ : nb_;
    data.resize(static_cast<size_t>(capacity) + 1);
    vis.reset(nb_);
  }

  // insert() halves its search range down to this many entries, then counts them.
  static constexpr int kCountedWindow = 64;

  // Offers a candidate; returns false when a full pool rejects it (d not below the worst).
  bool insert(int id, T dist) {
    if (size == capacity && (size == 0 || dist >= data[size - 1].dist)) return false;  // a 0-capacity pool holds nothing
    // The slot after every entry at or below dist, found without data-dependent branches: a
    // walk inserts at unpredictable places, so halving steps that branch mispredict about every
    // other step. Halve to a short window, then count it.
    const Neighbor<T>* base = data.data();
    int n = size;
    while (n > kCountedWindow) {
      const int half = n >> 1;
      base += base[half].dist <= dist ? half : 0;
      n -= half;
    }
    int lo = static_cast<int>(base - data.data());
    for (int i = 0; i < n; ++i) lo += base[i].dist <= dist ? 1 : 0;
    std::memmove(static_cast<void*>(&data[lo + 1]), &data[lo], static_cast<size_t>(size - lo) * sizeof(Neighbor<T>));
    data[lo] = Neighbor<T>{id & kIdMask, dist};
    if (size < capacity) ++size;
    if (lo < cur) cur = lo;
    return true;
  }

  // Appends an entry that sorts after every entry held (dist not below the last) to a pool with
  // room: fills a pool whose entries come already in order without searching for their places.
  void append(int id, T dist) { data[size++] = Neighbor<T>{id & kIdMask, dist}; }

  // Marks the first unchecked entry checked and returns its id. Requires has_next().
  int pop() {
    const int u = data[cur].id;
    data[cur].id = u | kCheckedBit;
    while (cur < size && (data[cur].id & kCheckedBit) != 0) ++cur;
    return u & kIdMask;
  }

  bool has_next() const { return cur < size; }

  // Node id of entry i without the checked flag.
  int id(int i) const { return data[i].id & kIdMask; }
};

// Bounded result pool of re-ranking: capacity zeroed entries, size in use.
template <class T>
struct LPool {
  int size = 0;
  int capacity;
  std::vector<Neighbor<T>, align_alloc<Neighbor<T>>> data;

  explicit LPool(int k) : capacity(k), data(static_cast<size_t>(k)) {}
};

}  // namespace lumek::searcher
