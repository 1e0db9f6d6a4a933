// The error of the AI companion and the creation-context server: one user-facing message.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace velmira {

// The message is what the user reads; the cause, where one is known, says why for whoever
// debugs the program, and is never sent.
class CreationError : public std::exception {
 public:
  explicit CreationError(std::string_view message, std::string cause = {})
      : message_(message), cause_(std::move(cause)) {}
  const std::string& message() const noexcept { return message_; }
  const std::string& cause() const noexcept { return cause_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
  std::string cause_;
};

}  // namespace velmira
