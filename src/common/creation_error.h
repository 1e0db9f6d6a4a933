// The error of the AI companion and the creation-context server: one user-facing message.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace velmira {

class CreationError : public std::exception {
 public:
  explicit CreationError(std::string_view message) : message_(message) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

}  // namespace velmira
