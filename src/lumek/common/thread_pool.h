// Fixed-size worker pool fed from one first-in-first-out task queue. A task is any callable
// taking the index of the worker that runs it; push returns a future of its result.
//
// stop(true) lets the workers finish every queued task, then joins them; stop(false) lets each
// worker finish only the task it is running and discards the queue (the discarded tasks'
// futures report a broken promise). The destructor calls stop(true). Pushing to a pool that has
// been stopped throws std::runtime_error.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace ctpl {

class thread_pool {
 public:
  explicit thread_pool(int n) {
    draining = false;
    stopped = false;
    const int count = n > 0 ? n : 0;
    workers.resize(count);
    quit_flags.resize(count);
    try {
      for (int i = 0; i < count; ++i) {
        quit_flags[i] = std::make_shared<std::atomic<bool>>(false);
        set_thread(i);
      }
    } catch (...) {
      // A worker could not be started: stop the ones that were, then report the failure.
      stop(false);
      throw;
    }
  }

  thread_pool(const thread_pool&) = delete;
  thread_pool(thread_pool&&) = delete;
  thread_pool& operator=(const thread_pool&) = delete;
  thread_pool& operator=(thread_pool&&) = delete;

  ~thread_pool() {
    stop(true);
    clear_queue();
  }

  // Number of workers started (0 once the pool has been stopped).
  int size() const { return static_cast<int>(workers.size()); }

  template <class F>
  auto push(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>&, int>> {
    using R = std::invoke_result_t<std::decay_t<F>&, int>;
    auto task = std::make_shared<std::packaged_task<R(int)>>(std::forward<F>(f));
    // The future is taken before the task is queued, so no worker can be running the task
    // while its future is obtained.
    std::future<R> result = task->get_future();
    auto* entry = new std::function<void(int)>([task](int id) { (*task)(id); });
    {
      std::lock_guard<std::mutex> lock(tasks_mutex);
      if (draining || stopped) {
        delete entry;
        throw std::runtime_error("thread_pool: push after stop");
      }
      tasks.push(entry);
    }
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      task_ready.notify_one();
    }
    return result;
  }

  // Ends the pool and joins every worker; see the header comment. Later calls do nothing.
  void stop(bool wait) {
    if (wait) {
      if (draining || stopped) return;
      draining = true;
    } else {
      if (stopped) return;
      stopped = true;
      for (auto& flag : quit_flags)
        if (flag) *flag = true;
      clear_queue();
    }
    {
      std::lock_guard<std::mutex> lock(pool_mutex);
      task_ready.notify_all();
    }
    for (auto& worker : workers)
      if (worker && worker->joinable()) worker->join();
    clear_queue();
    workers.clear();
    quit_flags.clear();
  }

 private:
  using Task = std::function<void(int)>;

  // Takes the front task, if any; the caller then owns it.
  bool pop_task(Task*& out) {
    std::lock_guard<std::mutex> lock(tasks_mutex);
    if (tasks.empty()) return false;
    out = tasks.front();
    tasks.pop();
    return true;
  }

  // Deletes every queued task without running it.
  void clear_queue() {
    Task* task = nullptr;
    while (pop_task(task)) delete task;
  }

  void set_thread(int i) {
    std::shared_ptr<std::atomic<bool>> flag(quit_flags[i]);
    auto loop = [this, i, flag]() {
      std::atomic<bool>& quit = *flag;
      Task* task = nullptr;
      bool have = pop_task(task);
      while (true) {
        while (have) {
          std::unique_ptr<Task> current(task);
          (*current)(i);
          if (quit) return;
          have = pop_task(task);
        }
        std::unique_lock<std::mutex> lock(pool_mutex);
        // A quit request wins over queued work; a draining pool still hands out every task.
        task_ready.wait(lock, [&] {
          if (quit) return true;
          have = pop_task(task);
          return have || draining.load();
        });
        if (!have) return;
      }
    };
    workers[i] = std::make_unique<std::thread>(loop);
  }

  std::vector<std::unique_ptr<std::thread>> workers;
  std::vector<std::shared_ptr<std::atomic<bool>>> quit_flags;
  std::queue<Task*> tasks;
  std::mutex tasks_mutex;
  std::atomic<bool> draining{false};
  std::atomic<bool> stopped{false};
  std::mutex pool_mutex;
  std::condition_variable task_ready;
};

}  // namespace ctpl
