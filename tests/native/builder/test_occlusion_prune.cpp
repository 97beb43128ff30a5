#include <algorithm>
#include <random>
#include <vector>

#include "../harness.h"
#include "lumek/builder/occlusion_prune.h"

namespace {

struct Cand {
  int id;
  float dist;
};

}  // namespace

// The batched rule keeps the same rows as the one-candidate-at-a-time rule: points on a small
// integer grid (so that distances tie and vectors repeat), candidate lists with repeated ids,
// the point itself inside them, and limits from none to more than the list holds.
LUMEK_TEST(batched_occlusion_prune_keeps_what_the_plain_rule_keeps) {
  struct Case {
    int points;
    int grid;    // coordinates in [0, grid): small grids give many copies and ties
    int length;  // candidates offered
    int limit;
  };
  const Case cases[] = {{40, 3, 30, 8}, {40, 3, 30, 0}, {200, 6, 150, 32}, {200, 6, 150, 1},
                        {60, 20, 80, 100}, {500, 4, 300, 20}, {5, 2, 12, 4}};
  std::mt19937 rng(17);
  for (const Case& c : cases) {
    for (int round = 0; round < 20; ++round) {
      std::vector<float> xy(static_cast<size_t>(c.points) * 2);
      for (float& v : xy) v = static_cast<float>(rng() % static_cast<unsigned>(c.grid));
      auto between = [&](int a, int b) {
        const float dx = xy[2 * a] - xy[2 * b], dy = xy[2 * a + 1] - xy[2 * b + 1];
        return dx * dx + dy * dy;
      };
      const int self = static_cast<int>(rng() % static_cast<unsigned>(c.points));
      std::vector<Cand> list;
      for (int k = 0; k < c.length; ++k) {
        const int id = static_cast<int>(rng() % static_cast<unsigned>(c.points));  // repeats allowed
        list.push_back({id, between(self, id)});
      }
      std::stable_sort(list.begin(), list.end(), [](const Cand& a, const Cand& b) { return a.dist < b.dist; });

      std::vector<Cand> plain, batched;
      lumek::occlusion_prune(list.data(), list.size(), static_cast<size_t>(c.limit), self, between,
                             lumek::ZeroDistanceTwin{}, plain);
      lumek::PruneScratch scratch;
      int calls = 0;
      auto between_many = [&](int a, const int* ids, size_t count, float* out) {
        ++calls;
        for (size_t k = 0; k < count; ++k) out[k] = between(a, ids[k]);
      };
      lumek::occlusion_prune_batched(list.data(), list.size(), static_cast<size_t>(c.limit), self, between_many,
                                     lumek::ZeroDistanceTwin{}, batched, scratch);
      CHECK_EQ(plain.size(), batched.size());
      for (size_t k = 0; k < std::min(plain.size(), batched.size()); ++k) {
        CHECK_EQ(plain[k].id, batched[k].id);
        CHECK_EQ(plain[k].dist, batched[k].dist);
      }
      CHECK(calls <= c.limit);  // one batch per kept neighbour at most
      CHECK(static_cast<int>(batched.size()) <= c.limit);
    }
  }
}
