// A scored node id: what search pools, re-ranking and the quantizers' final ordering hold.
#pragma once

namespace lumek {

// Ordered by distance, then id, so every sort of candidates is deterministic.
template <class T>
struct Candidate {
  int id;
  T dist;
  bool operator<(const Candidate& o) const { return dist < o.dist || (dist == o.dist && id < o.id); }
};

}  // namespace lumek
