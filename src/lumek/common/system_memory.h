// The machine's physical memory, so that a request that could never fit is refused before any
// work instead of failing (or swapping) half-way.
#pragma once

#include <unistd.h>

#include <cstdint>

#include "lumek/common/check.h"

namespace lumek {

// Bytes of physical memory; the largest uint64 when the system does not say.
inline uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

// Throws std::invalid_argument when `bytes` (a double, so that the caller's product cannot wrap)
// exceed the physical memory; `what` names the request, e.g. "NSG with M = 1000000 over 2000 points".
inline void check_fits_in_memory(double bytes, const char* what) {
  const double have = static_cast<double>(physical_memory_bytes());
  constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
  check(bytes <= have, "%s needs %.1f GiB, more than the %.1f GiB of memory of this machine", what, bytes / kGiB,
        have / kGiB);
}

}  // namespace lumek
