#include <memory>

#include "../../harness.h"
#include "lumek/builder/hnsw/visited_list.h"

LUMEK_TEST(hnsw_visited_list_first_use_has_clean_marks) {
  hnswlib::VisitedListPool pool(1, 50);
  auto list = pool.getFreeVisitedList();
  CHECK_EQ(list->tag, hnswlib::vl_type{1});
  for (uint32_t i = 0; i < list->size; ++i) CHECK(list->marks[i] != list->tag);
}

// A mark left at tag value t must not read as visited when the 16-bit tag comes back to t.
LUMEK_TEST(hnsw_visited_list_tag_wrap_clears_stale_marks) {
  hnswlib::VisitedListPool pool(1, 8);
  auto list = pool.getFreeVisitedList();
  list->marks[3] = list->tag;  // visited during the first use (tag 1)
  const auto first_tag = list->tag;
  pool.releaseVisitedList(std::move(list));
  for (int use = 0; use < 65534; ++use) {
    list = pool.getFreeVisitedList();
    CHECK(list->tag != 0);
    pool.releaseVisitedList(std::move(list));
  }
  list = pool.getFreeVisitedList();  // the tag wrapped and came back to 1
  CHECK_EQ(list->tag, first_tag);
  CHECK(list->marks[3] != list->tag);
  pool.releaseVisitedList(std::move(list));
  CHECK_EQ(pool.pooled(), size_t{1});
}

LUMEK_TEST(hnsw_visited_pool_hands_out_distinct_lists_and_keeps_returned_ones) {
  hnswlib::VisitedListPool pool(1, 4);
  auto a = pool.getFreeVisitedList();
  auto b = pool.getFreeVisitedList();  // the pool is empty: a new list
  CHECK(a.get() != b.get());
  hnswlib::VisitedList* raw_b = b.get();
  pool.releaseVisitedList(std::move(a));
  pool.releaseVisitedList(std::move(b));
  CHECK_EQ(pool.pooled(), size_t{2});
  auto again = pool.getFreeVisitedList();  // the most recently returned list comes back first
  CHECK(again.get() == raw_b);
}
