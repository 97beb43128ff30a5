// The two metrics and the name table. Smaller is nearer for both: inner product is negated.
#pragma once

#include <string>
#include <unordered_map>

namespace lumek {

enum Metric : int { L2 = 0, IP = 1 };

// {"L2": L2, "IP": IP}; filled at load time and never grows.
extern const std::unordered_map<std::string, Metric> metric_map;

// Looks a metric name up; an unknown name throws std::invalid_argument naming the accepted ones.
Metric metric_from_name(const std::string& name);

}  // namespace lumek
