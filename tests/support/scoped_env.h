// An environment variable set for a scope. Header only, so that a test
// program that does not link the support library (the host platform's
// internals, linked statically) uses the same one.
#ifndef VELMORA_TESTS_SCOPED_ENV_H
#define VELMORA_TESTS_SCOPED_ENV_H

#include <cstdlib>
#include <string>

namespace vtest {

// Sets an environment variable (unsets it when value is null) for the scope
// of the object, and restores what was there before.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace vtest

#endif
