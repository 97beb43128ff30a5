#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "../harness.h"
#include "lumek/common/thread_pool.h"

namespace {

// A one-shot gate: tasks block in wait() until open() is called.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Counts arrivals; wait_for(n) blocks until n arrived.
class Arrivals {
 public:
  void arrive() {
    std::lock_guard<std::mutex> lock(m_);
    ++count_;
    cv_.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [&] { return count_ >= n; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int count_ = 0;
};

bool is_broken_promise(std::future<int>& f) {
  try {
    f.get();
  } catch (const std::future_error& e) {
    return e.code() == std::future_errc::broken_promise;
  }
  return false;
}

}  // namespace

LUMEK_TEST(thread_pool_single_worker_runs_tasks_in_push_order) {
  std::vector<int> order;  // touched only by the single worker until stop() joins it
  ctpl::thread_pool pool(1);
  std::vector<std::future<void>> done;
  for (int i = 0; i < 200; ++i) done.push_back(pool.push([&order, i](int) { order.push_back(i); }));
  pool.stop(true);
  CHECK_EQ(order.size(), size_t{200});
  for (int i = 0; i < 200; ++i) CHECK_EQ(order[i], i);
  for (auto& f : done) f.get();
}

LUMEK_TEST(thread_pool_stop_true_runs_every_queued_task_first) {
  Gate gate;
  std::atomic<int> ran{0};
  ctpl::thread_pool pool(3);
  std::vector<std::future<int>> results;
  // The first three tasks hold all workers, so the rest are certainly still queued at stop.
  for (int i = 0; i < 3; ++i) results.push_back(pool.push([&, i](int) { gate.wait(); ++ran; return i; }));
  for (int i = 3; i < 100; ++i) results.push_back(pool.push([&, i](int) { ++ran; return i * i; }));
  std::thread opener([&] { gate.open(); });
  pool.stop(true);
  opener.join();
  CHECK_EQ(ran.load(), 100);
  for (int i = 0; i < 100; ++i) {
    CHECK(results[i].wait_for(std::chrono::seconds(0)) == std::future_status::ready);
    CHECK_EQ(results[i].get(), i < 3 ? i : i * i);
  }
  // A second stop, of either kind, and the destructor find nothing left to do.
  pool.stop(true);
  pool.stop(false);
  CHECK_EQ(pool.size(), 0);
}

LUMEK_TEST(thread_pool_stop_false_discards_queued_tasks_with_broken_promises) {
  Gate gate;
  Arrivals started;
  std::atomic<int> ran{0};
  ctpl::thread_pool pool(2);
  std::vector<std::future<int>> busy, queued;
  for (int i = 0; i < 2; ++i)
    busy.push_back(pool.push([&, i](int) { started.arrive(); gate.wait(); ++ran; return 10 + i; }));
  started.wait_for(2);  // both workers are inside their task
  for (int i = 0; i < 20; ++i) queued.push_back(pool.push([&](int) { ++ran; return -1; }));
  std::thread stopper([&] { pool.stop(false); });
  // stop(false) deletes the queue before it joins the busy workers, so the queued futures
  // turn ready (broken) while the gate is still closed.
  for (auto& f : queued) f.wait();
  gate.open();
  stopper.join();
  CHECK_EQ(ran.load(), 2);
  CHECK_EQ(busy[0].get(), 10);
  CHECK_EQ(busy[1].get(), 11);
  for (auto& f : queued) CHECK(is_broken_promise(f));
  CHECK_THROWS(pool.push([](int) { return 0; }));
}

LUMEK_TEST(thread_pool_without_workers_never_runs_a_task) {
  std::atomic<int> ran{0};
  std::vector<std::future<int>> results;
  {
    ctpl::thread_pool pool(0);
    for (int i = 0; i < 5; ++i) results.push_back(pool.push([&](int) { ++ran; return 1; }));
    pool.stop(true);
  }
  CHECK_EQ(ran.load(), 0);
  for (auto& f : results) CHECK(is_broken_promise(f));
}

LUMEK_TEST(thread_pool_destructor_drains_the_queue) {
  std::atomic<int> ran{0};
  std::vector<std::future<void>> done;
  {
    ctpl::thread_pool pool(2);
    for (int i = 0; i < 50; ++i) done.push_back(pool.push([&](int) { ++ran; }));
  }
  CHECK_EQ(ran.load(), 50);
  for (auto& f : done) f.get();
}

LUMEK_TEST(thread_pool_tasks_receive_their_worker_index) {
  const int n = 4;
  Arrivals arrived;
  ctpl::thread_pool pool(n);
  std::vector<std::future<int>> ids;
  // Each task waits until all n have started, so n distinct workers must be holding them.
  for (int i = 0; i < n; ++i) ids.push_back(pool.push([&](int id) { arrived.arrive(); arrived.wait_for(n); return id; }));
  std::set<int> seen;
  for (auto& f : ids) seen.insert(f.get());
  CHECK_EQ(seen.size(), size_t{n});
  CHECK_EQ(*seen.begin(), 0);
  CHECK_EQ(*seen.rbegin(), n - 1);
  // Later tasks, on whichever worker, see an index in range.
  std::vector<std::future<int>> more;
  for (int i = 0; i < 100; ++i) more.push_back(pool.push([](int id) { return id; }));
  for (auto& f : more) {
    int id = f.get();
    CHECK(id >= 0 && id < n);
  }
}

LUMEK_TEST(thread_pool_task_exception_reaches_its_future_and_pool_keeps_working) {
  ctpl::thread_pool pool(1);
  auto bad = pool.push([](int) -> int { throw std::logic_error("task failed"); });
  auto good = pool.push([](int) { return 7; });
  bool caught = false;
  try {
    bad.get();
  } catch (const std::logic_error&) {
    caught = true;
  }
  CHECK(caught);
  CHECK_EQ(good.get(), 7);
}

LUMEK_TEST(thread_pool_push_from_several_threads_runs_everything_once) {
  const int producers = 4, per = 250;
  std::vector<std::atomic<int>> hits(producers * per);
  for (auto& h : hits) h = 0;
  ctpl::thread_pool pool(3);
  std::vector<std::thread> threads;
  for (int p = 0; p < producers; ++p)
    threads.emplace_back([&, p] {
      for (int i = 0; i < per; ++i) pool.push([&hits, slot = p * per + i](int) { ++hits[slot]; });
    });
  for (auto& t : threads) t.join();
  pool.stop(true);
  CHECK(std::all_of(hits.begin(), hits.end(), [](const std::atomic<int>& h) { return h.load() == 1; }));
}
