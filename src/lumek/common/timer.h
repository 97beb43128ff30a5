// Wall-clock seconds for the builders' cost lines.
#pragma once

#include <chrono>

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

}  // namespace lumek
