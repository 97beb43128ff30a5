// A fixed-size open-addressed set of non-negative ids over caller-owned storage of 2^bits
// slots (linear probing, -1 marks an empty slot). Erasing shifts the entries behind the hole
// back, so lookups stay short however many ids come and go. Kept at most half full, a lookup
// usually reads one cache line: NN-descent asks "is x already a candidate of u?" tens of
// millions of times per build, mostly with the answer yes.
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

  void clear() const { std::memset(slots, 0xff, size() * sizeof(int)); }

  bool contains(int x) const {
    for (size_t i = home(x);; i = (i + 1) & mask()) {
      if (slots[i] == x) return true;
      if (slots[i] < 0) return false;
    }
  }

  // x must not be present and the table must have an empty slot.
  void insert(int x) const {
    size_t i = home(x);
    while (slots[i] >= 0) i = (i + 1) & mask();
    slots[i] = x;
  }

  // x must be present.
  void erase(int x) const {
    size_t hole = home(x);
    while (slots[hole] != x) hole = (hole + 1) & mask();
    for (size_t j = (hole + 1) & mask(); slots[j] >= 0; j = (j + 1) & mask()) {
      // The entry at j may fill the hole unless its home lies cyclically in (hole, j].
      const size_t h = home(slots[j]);
      const bool stays = hole <= j ? (hole < h && h <= j) : (hole < h || h <= j);
      if (!stays) {
        slots[hole] = slots[j];
        hole = j;
      }
    }
    slots[hole] = -1;
  }
};

}  // namespace lumek
