// The memory this process can still take, so that a request known up front not to fit is refused
// before any work instead of failing (or swapping) half-way.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "lumek/common/check.h"

namespace lumek {

// A request that cannot fit in the memory available; surfaces in Python as MemoryError.
struct OutOfMemory : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bytes of physical memory; the largest uint64 when the system does not say.
inline uint64_t physical_memory_bytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return UINT64_MAX;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
}

namespace detail {

// The first number in `path` (a one-line kernel file), or UINT64_MAX when it is absent or "max".
inline uint64_t read_number_file(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) return UINT64_MAX;
  unsigned long long v = 0;
  const int got = std::fscanf(f, "%llu", &v);
  std::fclose(f);
  return got == 1 ? static_cast<uint64_t>(v) : UINT64_MAX;
}

// MemAvailable from /proc/meminfo, in bytes; UINT64_MAX when the kernel does not report it.
inline uint64_t meminfo_available() {
  FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return UINT64_MAX;
  char line[256];
  uint64_t out = UINT64_MAX;
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    unsigned long long kib = 0;
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) {
      out = static_cast<uint64_t>(kib) * 1024;
      break;
    }
  }
  std::fclose(f);
  return out;
}

}  // namespace detail

// What this process may still allocate: the smallest of the kernel's MemAvailable, the room left
// under a cgroup (v2) memory limit, and LUMEK_MEMORY_BUDGET (bytes) when that is set; the
// physical memory when none of them says.
inline uint64_t available_memory_bytes() {
  uint64_t have = detail::meminfo_available();
  const uint64_t limit = detail::read_number_file("/sys/fs/cgroup/memory.max");
  if (limit != UINT64_MAX) {
    const uint64_t used = detail::read_number_file("/sys/fs/cgroup/memory.current");
    const uint64_t room = used == UINT64_MAX ? limit : (used < limit ? limit - used : 0);
    if (room < have) have = room;
  }
  if (const char* env = std::getenv("LUMEK_MEMORY_BUDGET"); env != nullptr && *env != '\0') {
    char* end = nullptr;
    const unsigned long long budget = std::strtoull(env, &end, 10);
    if (end != nullptr && *end == '\0' && budget < have) have = static_cast<uint64_t>(budget);
  }
  if (have == UINT64_MAX) have = physical_memory_bytes();
  return have;
}

// "1.5 GiB", "12.0 MiB", "512 bytes".
inline std::string format_bytes(double bytes) {
  constexpr double kKiB = 1024.0, kMiB = kKiB * 1024.0, kGiB = kMiB * 1024.0;
  if (bytes >= kGiB) return format("%.1f GiB", bytes / kGiB);
  if (bytes >= kMiB) return format("%.1f MiB", bytes / kMiB);
  if (bytes >= kKiB) return format("%.1f KiB", bytes / kKiB);
  return format("%.0f bytes", bytes);
}

// Throws OutOfMemory when `bytes` (a double, so that the caller's product cannot wrap) exceed
// what this process may still allocate; `what` names the request, e.g. "NSG with M = 1000000
// over 2000 points". The message gives the need and the budget.
inline void check_fits_in_memory(double bytes, const char* what) {
  const double have = static_cast<double>(available_memory_bytes());
  if (bytes > have) {
    throw OutOfMemory(format("%s needs %s, more than the %s of memory available", what, format_bytes(bytes).c_str(),
                             format_bytes(have).c_str()));
  }
}

}  // namespace lumek
