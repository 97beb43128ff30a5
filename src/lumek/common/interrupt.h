// Cooperative stop and progress for long loops (builds, ground truth, batch searches).
//
// A front end installs Hooks on the thread that starts a long call (the binding: the
// interpreter's signal check and a progress callback). The call creates one Checkpoint; its
// loops ask stop() at fixed points from any thread. Only the starting thread runs the poll, at
// most every kPollInterval, so workers pay one relaxed atomic load per check. After the
// parallel region the call runs finish(), which throws Interrupted if a stop was asked for.
// Without hooks (C++ callers, native tests) stop() never fires.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>

namespace lumek {

// Raised by a long call that stopped early because its poll asked it to.
struct Interrupted : std::runtime_error {
  Interrupted() : std::runtime_error("interrupted") {}
};

struct Hooks {
  // Returns true to stop the call; done/total report its progress (total 0: unknown). Runs
  // on the thread that installed the hooks.
  bool (*poll)(void* ctx, int64_t done, int64_t total) = nullptr;
  void* ctx = nullptr;
};

// The hooks of the calling thread for as long as the scope lives.
class HookScope {
 public:
  explicit HookScope(Hooks hooks) : saved_(current()) { current() = hooks; }
  ~HookScope() { current() = saved_; }
  HookScope(const HookScope&) = delete;
  HookScope& operator=(const HookScope&) = delete;

  static Hooks& current() {
    static thread_local Hooks hooks;
    return hooks;
  }

 private:
  Hooks saved_;
};

class Checkpoint {
 public:
  static constexpr std::chrono::milliseconds kPollInterval{50};

  // Takes the calling thread's hooks; total is the amount of work advance() counts toward.
  explicit Checkpoint(int64_t total = 0)
      : hooks_(HookScope::current()), owner_(std::this_thread::get_id()), total_(total),
        last_poll_(std::chrono::steady_clock::now()) {}

  // True once the work should stop. Safe from any thread; polls on the creating thread.
  bool stop() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (hooks_.poll == nullptr || std::this_thread::get_id() != owner_) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_poll_ < kPollInterval) return false;
    last_poll_ = now;
    if (hooks_.poll(hooks_.ctx, done_.load(std::memory_order_relaxed), total_))
      stopped_.store(true, std::memory_order_relaxed);
    return stopped_.load(std::memory_order_relaxed);
  }

  // Counts finished units of work for the progress report.
  void advance(int64_t n = 1) {
    if (hooks_.poll != nullptr) done_.fetch_add(n, std::memory_order_relaxed);
  }

  // Between phases: throws Interrupted if a loop stopped early.
  void check_stopped() const {
    if (stopped_.load(std::memory_order_relaxed)) throw Interrupted();
  }

  // After the loops: throws Interrupted if they stopped early, else reports the final progress.
  void finish() {
    if (stopped_.load(std::memory_order_relaxed)) throw Interrupted();
    if (hooks_.poll != nullptr && std::this_thread::get_id() == owner_ &&
        hooks_.poll(hooks_.ctx, done_.load(std::memory_order_relaxed), total_))
      throw Interrupted();
  }

 private:
  Hooks hooks_;
  std::thread::id owner_;
  int64_t total_;
  std::chrono::steady_clock::time_point last_poll_;
  std::atomic<int64_t> done_{0};
  std::atomic<bool> stopped_{false};
};

}  // namespace lumek
