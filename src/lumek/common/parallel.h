// Carries the first exception out of an OpenMP loop: an exception must not leave a parallel
// region, so each iteration runs through run() and the caller rethrows after the loop.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace lumek {

class ParallelErrors {
 public:
  // Runs f unless an earlier iteration failed; keeps the first exception.
  template <class F>
  void run(F&& f) noexcept {
    if (failed_.load(std::memory_order_relaxed)) return;
    try {
      f();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!first_) first_ = std::current_exception();
      failed_.store(true, std::memory_order_relaxed);
    }
  }
  // Call after the parallel region has ended.
  void rethrow() {
    if (first_) std::rethrow_exception(first_);
  }

 private:
  std::atomic<bool> failed_{false};
  std::mutex mutex_;
  std::exception_ptr first_;
};

}  // namespace lumek
