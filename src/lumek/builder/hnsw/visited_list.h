// Reusable visited marks for the layer searches of the hierarchical index. A list marks an
// element visited by storing the list's current tag; bumping the tag clears every mark at once,
// and the marks are really zeroed only when the 16-bit tag wraps. Tags, not bits: a list passes
// between threads through the pool, and the index's many short searches each start with one bump.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

namespace hnswlib {

using vl_type = uint16_t;

class VisitedList {
 public:
  vl_type tag = 0xFFFF;
  std::unique_ptr<vl_type[]> marks;
  uint32_t size;

  explicit VisitedList(uint32_t elements) : marks(new vl_type[elements]), size(elements) {}

  // Starts a new use: a fresh tag, and zeroed marks when the tag wrapped to 0.
  void advance() {
    ++tag;
    if (tag == 0) {
      std::memset(marks.get(), 0, sizeof(vl_type) * size);
      tag = 1;
    }
  }
};

// Lists are handed out front first and returned to the front, so a busy thread keeps reusing a
// list that is warm in its cache.
class VisitedListPool {
 public:
  VisitedListPool(int initial_lists, uint32_t elements) : elements_(elements) {
    for (int i = 0; i < initial_lists; ++i) pool_.push_front(std::make_unique<VisitedList>(elements));
  }

  // A list for one search, already advanced to a fresh tag. The caller owns it until it gives
  // it back with releaseVisitedList.
  std::unique_ptr<VisitedList> getFreeVisitedList() {
    std::unique_ptr<VisitedList> list;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pool_.empty()) {
        list = std::move(pool_.front());
        pool_.pop_front();
      }
    }
    if (!list) list = std::make_unique<VisitedList>(elements_);
    list->advance();
    return list;
  }

  void releaseVisitedList(std::unique_ptr<VisitedList> list) {
    std::lock_guard<std::mutex> lock(mutex_);
    pool_.push_front(std::move(list));
  }

  size_t pooled() {
    std::lock_guard<std::mutex> lock(mutex_);
    return pool_.size();
  }

 private:
  std::deque<std::unique_ptr<VisitedList>> pool_;
  std::mutex mutex_;
  uint32_t elements_;
};

}  // namespace hnswlib
