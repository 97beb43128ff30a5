// Parallel-loop helpers: the bound on a requested thread count, and the carrier of the first
// exception out of an OpenMP loop.
#pragma once

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "lumek/common/check.h"

namespace lumek {

// A requested thread count may be at most kThreadsPerCore times the hardware threads, and never
// less than kMinThreadBound is allowed. Far larger counts only cost memory and start-up time,
// and the OpenMP runtime aborts the process when it cannot create the threads.
constexpr int kThreadsPerCore = 4;
constexpr int kMinThreadBound = 256;

inline int max_thread_count() {
  const unsigned hw = std::min(std::thread::hardware_concurrency(), 1u << 20);
  return std::max(kMinThreadBound, static_cast<int>(hw) * kThreadsPerCore);
}

// Throws std::invalid_argument for a negative count or one above max_thread_count(); 0 means
// "the default" wherever a count is taken.
inline void check_thread_count(int num_threads) {
  check(num_threads >= 0, "num_threads must be 0 (keep the current count) or positive, got %d", num_threads);
  const int bound = max_thread_count();
  check(num_threads <= bound,
        "num_threads must be at most %d (%d per hardware thread, at least %d), got %d", bound, kThreadsPerCore,
        kMinThreadBound, num_threads);
}

// Carries the first exception out of an OpenMP loop: an exception must not leave a parallel
// region, so each iteration runs through run() and the caller rethrows after the loop.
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
  // Whether some run() has thrown: iterations that need what a failed run() would have set up
  // skip themselves.
  bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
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
