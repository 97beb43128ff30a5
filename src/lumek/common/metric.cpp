/*
 * Turns a metric's name into its enum value by exact, case-sensitive lookup in a constant table.
 */
#include "lumek/common/metric.h"

#include "lumek/common/check.h"

namespace lumek {

const std::unordered_map<std::string, Metric> metric_map = {{"L2", L2}, {"IP", IP}};

Metric metric_from_name(const std::string& name) {
  auto it = metric_map.find(name);
  check(it != metric_map.end(), "Unknown metric \"%s\": accepted metrics are \"L2\" and \"IP\"", name.c_str());
  // The check above throws on a miss, so it is dereferenceable here.
  return it->second;
}

}  // namespace lumek
