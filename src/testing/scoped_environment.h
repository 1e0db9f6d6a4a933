// One environment variable set or cleared for the length of a scope, as it was afterwards.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace velmira::testing {

class ScopedEnvironment {
 public:
  // `value` none: the variable is cleared.
  ScopedEnvironment(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnvironment() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace velmira::testing
