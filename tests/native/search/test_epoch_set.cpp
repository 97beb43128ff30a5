#include "../harness.h"
#include "lumek/search/epoch_set.h"

// A reset empties the set: ids set in one search, singly or as a range, never show in a later one,
// through 600 searches (the epochs wrap every 255) and after the set grows.
LUMEK_TEST(epoch_set_starts_every_search_empty) {
  lumek::searcher::EpochSet seen;
  seen.reset(100);
  seen.set(7);
  seen.set_range(40, 60);
  seen.reset(5000);  // grows
  seen.set(4321);    // set in this search only: a wrap that kept old marks would bring it back
  seen.set_range(4000, 4010);
  for (int search = 0; search < 600; ++search) {
    seen.reset(search % 2 == 0 ? 100 : 5000);  // a smaller request keeps the size
    CHECK(!seen.get(4321) && !seen.get(4005) && !seen.get(7) && !seen.get(50));
    for (int i = 10; i < 20; ++i) CHECK(!seen.get(i));
    seen.set(search % 100);
    seen.set_range(10, 20);
    seen.set_range(30, 30);  // empty
    CHECK(seen.get(search % 100));
    for (int i = 10; i < 20; ++i) CHECK(seen.get(i));
    CHECK(seen.get(30) == (search % 100 == 30));
    CHECK(seen.get(20) == (search % 100 == 20));
  }
  CHECK(seen.marks()[5000] != seen.epoch());  // the padding past the last id reads as unset
}
