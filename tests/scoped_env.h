// Test support: an environment variable changed for one scope.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace talvoro::testing {

// Sets the variable on construction and puts the old value (or its absence)
// back on destruction. The environment is process-wide: use it only in tests
// that start no threads of their own while it is in force.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace talvoro::testing
