// Wall-clock seconds for the builders' cost lines.
#pragma once

#include <x86intrin.h>

#include <chrono>
#include <cstdint>

namespace lumek {

class WallTimer {
 public:
  WallTimer() : start_(std::chrono::system_clock::now()) {}
  double seconds() const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now() - start_).count();
    return static_cast<double>(ns) * 1e-9;
  }

 private:
  std::chrono::system_clock::time_point start_;
};

// The time-stamp counter once every earlier instruction has completed, before any later one
// starts: brackets a short call whose own time (its memory stalls included) is wanted, at the
// cost of the overlap the fences forbid. The counter runs at a constant rate; callers convert its
// ticks to time against a clock read over the same stretch.
inline uint64_t fenced_ticks() {
  _mm_lfence();
  const uint64_t t = __rdtsc();
  _mm_lfence();
  return t;
}

}  // namespace lumek
