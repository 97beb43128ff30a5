// Runs every registered native test (or those whose name contains argv[1]); prints one line per
// test and a closing "N passed, N failed" line; exits non-zero on any failure.
#include <cstring>
#include <exception>

#include "harness.h"

int main(int argc, char** argv) {
  int passed = 0, failed = 0;
  for (const auto& c : lumek_test::registry()) {
    if (argc > 1 && std::strstr(c.name, argv[1]) == nullptr) continue;
    try {
      c.body();
      ++passed;
      std::printf("PASS %s\n", c.name);
    } catch (const lumek_test::Failure& f) {
      ++failed;
      std::printf("FAIL %s: %s\n", c.name, f.message.c_str());
    } catch (const std::exception& e) {
      ++failed;
      std::printf("FAIL %s: unexpected exception: %s\n", c.name, e.what());
    }
    std::fflush(stdout);
  }
  std::printf("native: %d passed, %d failed\n", passed, failed);
  return failed == 0 ? 0 : 1;
}
