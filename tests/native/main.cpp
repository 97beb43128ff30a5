// Runs the registered native tests.
//   lumek_native_tests            every test
//   lumek_native_tests FILTER     those whose name contains FILTER
//   lumek_native_tests --list     prints every test name, one a line
//   lumek_native_tests --run NAME runs the one test called NAME
// Prints one line per test and a closing "N passed, N failed" line; exits non-zero on any failure.
#include <cstring>
#include <exception>

#include "harness.h"

int main(int argc, char** argv) {
  const bool list = argc > 1 && std::strcmp(argv[1], "--list") == 0;
  const bool exact = argc > 2 && std::strcmp(argv[1], "--run") == 0;
  const char* filter = exact ? argv[2] : argc > 1 ? argv[1] : nullptr;
  if (list) {
    for (const auto& c : lumek_test::registry()) std::printf("%s\n", c.name);
    return 0;
  }
  int passed = 0, failed = 0;
  for (const auto& c : lumek_test::registry()) {
    if (filter != nullptr && (exact ? std::strcmp(c.name, filter) != 0 : std::strstr(c.name, filter) == nullptr))
      continue;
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
  if (exact && passed + failed == 0) {
    std::printf("no test is called %s\n", filter);
    return 2;
  }
  return failed == 0 ? 0 : 1;
}
