// A fixed-size open-addressed set of non-negative ids over caller-owned storage of 2^bits
// slots (linear probing, -1 marks an empty slot). Erasing shifts the entries behind the hole
// back, so lookups stay short however many ids come and go. Kept at most half full, a lookup
// usually reads one cache line: NN-descent asks "is x already a candidate of u?" tens of
// millions of times per build, mostly with the answer yes.
//
// Slots are read and written with relaxed atomic accesses, so one writer (holding the owner's
// lock) may run alongside lock-free readers. Such a reader can miss an id that is being moved
// by an erase, but it finds only ids that were in the set at some moment during the lookup or
// just before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace lumek {

struct IdSetView {
  int* slots = nullptr;
  unsigned bits = 1;

  // Table size exponent for a set that holds at most `capacity` ids: at least twice as many
  // slots, and at least 16 (one cache line).
  static unsigned bits_for(size_t capacity) {
    unsigned b = 4;
    while ((size_t{1} << b) < 2 * capacity) ++b;
    return b;
  }

  size_t size() const { return size_t{1} << bits; }
  size_t mask() const { return size() - 1; }
  // Fibonacci hashing: the top bits of the product spread consecutive ids apart.
  static size_t home(int x, unsigned bits) { return (static_cast<uint32_t>(x) * 0x9E3779B1u) >> (32 - bits); }
  size_t home(int x) const { return home(x, bits); }

  // Not concurrently with any reader.
  void clear() const { std::memset(slots, 0xff, size() * sizeof(int)); }

  bool contains(int x) const {
    for (size_t i = home(x);; i = (i + 1) & mask()) {
      const int s = load(i);
      if (s == x) return true;
      if (s < 0) return false;
    }
  }

  // x must not be present and the table must have an empty slot.
  void insert(int x) const {
    size_t i = home(x);
    while (load(i) >= 0) i = (i + 1) & mask();
    store(i, x);
  }

  // x must be present.
  void erase(int x) const {
    size_t hole = home(x);
    while (load(hole) != x) hole = (hole + 1) & mask();
    for (size_t j = (hole + 1) & mask();; j = (j + 1) & mask()) {
      const int s = load(j);
      if (s < 0) break;
      // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
      const size_t h = home(s);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!stays) {
        store(hole, s);
        hole = j;
      }
    }
    store(hole, -1);
  }

 private:
  int load(size_t i) const { return __atomic_load_n(slots + i, __ATOMIC_RELAXED); }
  void store(size_t i, int v) const { __atomic_store_n(slots + i, v, __ATOMIC_RELAXED); }
};

}  // namespace lumek
