#include <random>
#include <set>
#include <vector>

#include "../harness.h"
#include "lumek/builder/id_set.h"

using lumek::IdSetView;

LUMEK_TEST(id_set_sizes) {
  CHECK_EQ(IdSetView::bits_for(1), 4u);
  CHECK_EQ(IdSetView::bits_for(8), 4u);
  CHECK_EQ(IdSetView::bits_for(9), 5u);
  CHECK_EQ(IdSetView::bits_for(114), 8u);
}

// Random inserts and erases in a small table, so that probe runs wrap around its end and
// erases shift entries across the wrap, checked against std::set after every step.
LUMEK_TEST(id_set_matches_a_reference_set) {
  for (unsigned bits : {4u, 5u}) {
    std::vector<int> slots(size_t{1} << bits);
    const IdSetView set{slots.data(), bits};
    set.clear();
    std::set<int> ref;
    std::mt19937 rng(bits);
    const size_t most = slots.size() / 2;
    for (int step = 0; step < 20000; ++step) {
      // Ids from a narrow range collide often; a few large ones exercise the hash.
      const int x = rng() % 4 == 0 ? static_cast<int>(rng() & 0x7fffffff) : static_cast<int>(rng() % 40);
      const bool present = ref.count(x) == 1;
      CHECK_EQ(set.contains(x), present);
      if (present && rng() % 2 == 0) {
        set.erase(x);
        ref.erase(x);
      } else if (!present && ref.size() < most) {
        set.insert(x);
        ref.insert(x);
      }
      size_t filled = 0;
      for (int s : slots) filled += s >= 0;
      CHECK_EQ(filled, ref.size());
      for (int y : ref) CHECK(set.contains(y));
    }
  }
}
