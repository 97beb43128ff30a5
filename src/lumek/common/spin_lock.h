// A one-byte lock for records held by the million: a std::mutex is 40 bytes, which at one per
// point would outweigh what it guards. Meant for critical sections of a few hundred cycles;
// a waiter spins briefly, then yields its core.
#pragma once

#include <atomic>
#include <thread>

namespace lumek {

class SpinLock {
 public:
  SpinLock() noexcept = default;
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;

  void lock() noexcept {
    int spins = 0;
    while (held_.exchange(true, std::memory_order_acquire)) {
      // Wait on a plain read, so the line stays shared until the holder lets go.
      while (held_.load(std::memory_order_relaxed)) {
        if (++spins < 128) {
          __builtin_ia32_pause();
        } else {
          std::this_thread::yield();
        }
      }
    }
  }
  void unlock() noexcept { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace lumek
