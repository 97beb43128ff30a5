// Candidate pool, visited set and entry ordering.
#include <algorithm>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "../harness.h"
#include "lumek/search/pool.h"

using lumek::searcher::Bitset;
using lumek::searcher::LinearPool;
using lumek::searcher::Neighbor;

namespace {

std::vector<int> ids_of(const LinearPool<float>& p) {
  std::vector<int> out;
  for (int i = 0; i < p.size; ++i) out.push_back(p.id(i));
  return out;
}

}  // namespace

LUMEK_TEST(pool_full_rejects_equal_to_worst_and_drops_worst_for_closer) {
  LinearPool<float> p(100, 3, 10);
  p.insert(1, 1.0f);
  p.insert(2, 2.0f);
  p.insert(3, 3.0f);
  CHECK(!p.insert(4, 3.0f));
  CHECK((ids_of(p) == std::vector<int>{1, 2, 3}));
  CHECK(p.insert(5, 2.5f));
  CHECK((ids_of(p) == std::vector<int>{1, 2, 5}));
  CHECK_EQ(p.size, 3);
}

LUMEK_TEST(pool_equal_distances_keep_insertion_order) {
  LinearPool<int> p(100, 8, 8);
  p.insert(7, 5);
  p.insert(3, 5);
  p.insert(9, 1);
  p.insert(1, 5);
  std::vector<int> got;
  for (int i = 0; i < p.size; ++i) got.push_back(p.id(i));
  CHECK((got == std::vector<int>{9, 7, 3, 1}));
}

LUMEK_TEST(pool_cursor_moves_back_only_for_entries_ahead_of_it) {
  LinearPool<float> p(100, 8, 8);
  p.insert(10, 1.0f);
  p.insert(11, 2.0f);
  p.insert(12, 3.0f);
  CHECK_EQ(p.pop(), 10);
  CHECK_EQ(p.pop(), 11);
  CHECK_EQ(p.cur, 2);
  p.insert(13, 5.0f);  // behind the cursor
  CHECK_EQ(p.cur, 2);
  p.insert(14, 0.5f);  // ahead of the cursor
  CHECK_EQ(p.cur, 0);
  CHECK_EQ(p.pop(), 14);
  CHECK_EQ(p.cur, 3);  // skips the two entries already checked
  CHECK_EQ(p.pop(), 12);
  CHECK_EQ(p.pop(), 13);
  CHECK(!p.has_next());
  CHECK_EQ(p.cur, p.size);
  p.insert(15, 2.5f);
  CHECK(p.has_next());
  CHECK_EQ(p.pop(), 15);
  // Checked entries keep their ids readable without the flag.
  CHECK((ids_of(p) == std::vector<int>{14, 10, 11, 15, 12, 13}));
}

LUMEK_TEST(pool_of_capacity_one_keeps_the_best) {
  LinearPool<float> p(100, 1, 1);
  p.insert(4, 3.0f);
  p.insert(5, 4.0f);
  p.insert(6, 1.0f);
  p.insert(7, 1.0f);
  CHECK_EQ(p.size, 1);
  CHECK_EQ(p.id(0), 6);
}

// Random inserts and pops against a plain model: a stably sorted list cut to capacity, the
// cursor at the first unchecked entry.
LUMEK_TEST(pool_matches_a_sorted_list_model) {
  struct E {
    int id;
    int dist;
    bool checked;
  };
  std::mt19937 rng(7);
  // Capacities past 64 take the halving steps before the count.
  for (int capacity : {1, 2, 5, 16, 40, 65, 130, 300}) {
    LinearPool<int> p(1000, capacity, 10);
    std::vector<E> model;
    for (int step = 0; step < 600; ++step) {
      const bool do_pop = (rng() % 3 == 0);
      const int first_unchecked =
          static_cast<int>(std::find_if(model.begin(), model.end(), [](const E& e) { return !e.checked; }) - model.begin());
      if (do_pop && first_unchecked < static_cast<int>(model.size())) {
        CHECK_EQ(p.pop(), model[first_unchecked].id);
        model[first_unchecked].checked = true;
      } else {
        const int id = static_cast<int>(rng() % 1000), d = static_cast<int>(rng() % 50);
        auto pos = std::upper_bound(model.begin(), model.end(), d, [](int v, const E& e) { return v < e.dist; });
        if (static_cast<int>(model.size()) < capacity || pos != model.end()) {
          model.insert(pos, E{id, d, false});
          if (static_cast<int>(model.size()) > capacity) model.pop_back();
        }
        p.insert(id, d);
      }
      CHECK_EQ(p.size, static_cast<int>(model.size()));
      const int cur =
          static_cast<int>(std::find_if(model.begin(), model.end(), [](const E& e) { return !e.checked; }) - model.begin());
      CHECK_EQ(p.cur, cur);
      CHECK_EQ(p.has_next(), cur < static_cast<int>(model.size()));
      for (int i = 0; i < p.size; ++i) {
        CHECK_EQ(p.id(i), model[i].id);
        CHECK_EQ(p.data[i].dist, model[i].dist);
        CHECK_EQ((p.data[i].id < 0), model[i].checked);
      }
    }
  }
}

LUMEK_TEST(pool_unfilled_slots_read_as_zero) {
  LinearPool<float> p(10, 4, 4);
  p.insert(3, 1.0f);
  CHECK_EQ(p.id(1), 0);
  CHECK_EQ(p.id(3), 0);
}

LUMEK_TEST(neighbor_order_is_distance_then_id) {
  std::vector<Neighbor<float>> v = {{7, 1.0f}, {3, 1.0f}, {5, 0.5f}};
  std::sort(v.begin(), v.end());
  CHECK_EQ(v[0].id, 5);
  CHECK_EQ(v[1].id, 3);
  CHECK_EQ(v[2].id, 7);
}

LUMEK_TEST(bitset_ignores_stale_bytes_of_untouched_blocks) {
  const int nb = 5000;
  Bitset<unsigned long> vis(nb);
  CHECK_EQ(vis.bits_bytes, (nb + 63) / 64 * 64);
  // Whole 32-bit words of block flags, one bit per 512-id block, for the walk's vector gathers.
  CHECK_EQ(vis.flag_bytes % 4, 0);
  CHECK(vis.flag_bytes * 8 >= (nb + 511) / 512);
  std::memset(vis.bits, 0xff, static_cast<size_t>(vis.bits_bytes));  // what an uninitialised block may hold
  for (int i = 0; i < nb; ++i) CHECK(!vis.get(i));
  vis.set(1000);  // block 1: ids 512 .. 1023
  CHECK(vis.get(1000));
  for (int i = 512; i < 1024; ++i)
    if (i != 1000) CHECK(!vis.get(i));
  CHECK(!vis.get(511));
  CHECK(!vis.get(1024));
  vis.set(1001);
  CHECK(vis.get(1000));  // a second set in the block does not clear it again
  CHECK(vis.get(1001));
  vis.set(nb - 1);
  CHECK(vis.get(nb - 1));
  CHECK(!vis.get(nb - 2));
}

LUMEK_TEST(bitset_range_set_matches_single_sets) {
  // Ranges inside one byte, across byte and block edges, whole blocks, and up to the last id;
  // every other id keeps what it had, stale bytes of untouched blocks included.
  const int nb = 3000;
  const std::vector<std::pair<int, int>> ranges = {{3, 6}, {7, 9}, {0, 0}, {500, 530}, {1020, 2100}, {2990, 3000}, {64, 72}};
  Bitset<unsigned long> ranged(nb), single(nb);
  std::memset(ranged.bits, 0xff, static_cast<size_t>(ranged.bits_bytes));
  single.set(2048);
  ranged.set(2048);
  for (const auto& [first, last] : ranges) {
    ranged.set_range(first, last);
    for (int i = first; i < last; ++i) single.set(i);
  }
  for (int i = 0; i < nb; ++i) CHECK_EQ(ranged.get(i), single.get(i));
}

LUMEK_TEST(pool_reset_serves_a_new_search_from_the_same_memory) {
  // A walk's pool and visited set are kept per thread and reset between searches of any size.
  LinearPool<float> p(5000, 10, 10);
  for (int i = 0; i < 12; ++i) {
    p.insert(i * 7, static_cast<float>(12 - i));
    p.vis.set(i * 7);
  }
  p.pop();
  const uint8_t* bits = p.vis.bits;
  p.reset(2000, 4000);  // fewer nodes: the memory stays, the capacity is clamped to the nodes
  CHECK(p.vis.bits == bits);
  CHECK_EQ(p.size, 0);
  CHECK_EQ(p.cur, 0);
  CHECK_EQ(p.capacity, 2000);
  CHECK(!p.has_next());
  for (int i = 0; i < 2000; ++i) CHECK(!p.vis.get(i));
  p.reset(20000, 3);  // more nodes: the set grows and starts empty too
  for (int i = 0; i < 20000; ++i) CHECK(!p.vis.get(i));
  p.vis.set(19999);
  CHECK(p.vis.get(19999));
  CHECK(!p.vis.get(19998));
  for (int i = 0; i < 5; ++i) p.insert(100 + i, static_cast<float>(5 - i));
  CHECK_EQ(p.size, 3);
  CHECK_EQ(p.id(0), 104);
  CHECK_EQ(p.id(2), 102);
  CHECK_EQ(p.pop(), 104);
}
