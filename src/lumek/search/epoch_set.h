// A visited set that a thread reuses across searches without clearing it: an id is in the set
// when its byte holds the current search's epoch. Each search takes the next epoch, so the bytes
// are zeroed only when the epochs wrap, once in 255 searches. One byte per id, so a vector walk
// reads a group's marks with one gather and no per-block flags.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace lumek::searcher {

class EpochSet {
 public:
  // Bytes past the last id, so a 4-byte read at any id stays inside the set.
  static constexpr size_t kPad = 4;

  // Empties the set and sizes it for ids [0, nb) (at least; a set sized for more keeps its size).
  void reset(int nb) {
    if (static_cast<size_t>(nb) + kPad > marks_.size()) {
      marks_.assign(static_cast<size_t>(nb) + kPad, 0);
      epoch_ = 0;
    }
    if (++epoch_ == 0) {
      std::memset(marks_.data(), 0, marks_.size());
      epoch_ = 1;
    }
  }
  bool get(int i) const { return marks_[static_cast<size_t>(i)] == epoch_; }
  void set(int i) { marks_[static_cast<size_t>(i)] = epoch_; }
  // Sets ids [first, last).
  void set_range(int first, int last) {
    if (first < last) std::memset(marks_.data() + first, epoch_, static_cast<size_t>(last - first));
  }
  const uint8_t* marks() const { return marks_.data(); }
  uint8_t epoch() const { return epoch_; }

 private:
  std::vector<uint8_t> marks_;
  uint8_t epoch_ = 0;
};

}  // namespace lumek::searcher
