// Minimal test registry for the native unit tests: LUMEK_TEST(name) { CHECK(...); }
#pragma once

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace lumek_test {

struct Case {
  const char* name;
  std::function<void()> body;
};

// The vector is a function-local static, built on the first call, so registrars in different test
// files can run in any order during static initialization. Being inline, the function gives every
// file the same vector.
inline std::vector<Case>& registry() {
  static std::vector<Case> cases;
  return cases;
}

// Not derived from std::exception, so a handler for that type inside a test does not swallow a
// failed check, and main() needs its own catch for it.
struct Failure {
  std::string message;
};

// Built as a static object, so its constructor adds the test before main() walks the registry.
struct Registrar {
  Registrar(const char* name, std::function<void()> body) { registry().push_back({name, std::move(body)}); }
};

}  // namespace lumek_test

// The extra step lets macro arguments expand before ## pastes them.
#define LUMEK_CAT2(a, b) a##b
#define LUMEK_CAT(a, b) LUMEK_CAT2(a, b)
// Declares the function, registers its address, then ends on an open definition so that the braces
// after the macro become the body. The name must be a valid identifier, unique within its file.
#define LUMEK_TEST(name)                                                              \
  static void name();                                                                 \
  static lumek_test::Registrar LUMEK_CAT(registrar_, name)(#name, &name);             \
  static void name()

// The throw ends the test at its first failed check. Use it on the test's own thread: an exception
// that escapes a std::thread function terminates the program. The do/while makes the macro a
// single statement.
#define CHECK(cond)                                                                                   \
  do {                                                                                                \
    if (!(cond)) {                                                                                    \
      std::ostringstream os_;                                                                         \
      os_ << __FILE__ << ":" << __LINE__ << ": CHECK(" #cond ") failed";                              \
      throw lumek_test::Failure{os_.str()};                                                           \
    }                                                                                                 \
  } while (0)

// Each argument is evaluated once and copied, so calls with side effects such as f.get() are fine,
// but the values must be copyable and streamable. Byte types print as characters, so cast them to
// int.
#define CHECK_EQ(a, b)                                                                                \
  do {                                                                                                \
    auto va_ = (a);                                                                                   \
    auto vb_ = (b);                                                                                   \
    if (!(va_ == vb_)) {                                                                              \
      std::ostringstream os_;                                                                         \
      os_ << __FILE__ << ":" << __LINE__ << ": CHECK_EQ(" #a ", " #b ") failed: " << va_ << " != " << vb_; \
      throw lumek_test::Failure{os_.str()};                                                           \
    }                                                                                                 \
  } while (0)

// A Failure from a check inside expr is rethrown, so it is not mistaken for the expected
// exception. Any other type counts as success.
#define CHECK_THROWS(expr)                                                                            \
  do {                                                                                                \
    bool thrown_ = false;                                                                             \
    try {                                                                                             \
      expr;                                                                                           \
    } catch (const lumek_test::Failure&) {                                                            \
      throw;                                                                                          \
    } catch (...) {                                                                                   \
      thrown_ = true;                                                                                 \
    }                                                                                                 \
    if (!thrown_) throw lumek_test::Failure{std::string(__FILE__) + ": expected an exception from " #expr}; \
  } while (0)
