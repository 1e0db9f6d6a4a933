// The one error type of the application's native components, and the reply record the page
// bridge makes from it.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

namespace velmira {

// DOM exception names the page branches on. These thirteen are the only ones in use.
namespace ErrorName {
inline constexpr std::string_view OperationError = "OperationError";
inline constexpr std::string_view NotAllowedError = "NotAllowedError";
inline constexpr std::string_view NotFoundError = "NotFoundError";
inline constexpr std::string_view TypeMismatchError = "TypeMismatchError";
inline constexpr std::string_view InvalidStateError = "InvalidStateError";
inline constexpr std::string_view NotReadableError = "NotReadableError";
inline constexpr std::string_view NoModificationAllowedError = "NoModificationAllowedError";
inline constexpr std::string_view NotSupportedError = "NotSupportedError";
inline constexpr std::string_view DataError = "DataError";
inline constexpr std::string_view AbortError = "AbortError";
inline constexpr std::string_view QuotaExceededError = "QuotaExceededError";
inline constexpr std::string_view TimeoutError = "TimeoutError";
inline constexpr std::string_view TypeError = "TypeError";
}  // namespace ErrorName

// Messages the shell itself puts into DesktopError::message.
namespace ShellMessage {
inline constexpr std::string_view Default = "Velmira could not complete the operation.";
inline constexpr std::string_view ChatGPTConnectionRequired = "CHATGPT_CONNECTION_REQUIRED";
inline constexpr std::string_view AntigravityNotInstalled = "ANTIGRAVITY_NOT_INSTALLED";
inline constexpr std::string_view AgentsCleanupUnfinished = "AGENTS.md cleanup did not finish.";
// Refusals before dispatch: they reject the page's promise and carry no reply record.
inline constexpr std::string_view UntrustedRequest = "Untrusted request.";
inline constexpr std::string_view Closing = "Closing.";
inline constexpr std::string_view RequestTooLarge = "The request is too large to carry.";
}  // namespace ShellMessage

// Thrown by components; copied by value, never kept.
class DesktopError : public std::exception {
 public:
  explicit DesktopError(std::string_view name = ErrorName::OperationError,
                        std::string_view message = ShellMessage::Default)
      : name_(name), message_(message) {}

  // The default error, with where it failed. The detail is for the log and tests only: the
  // reply record never carries it, so the page sees the same answer from every such place.
  static DesktopError failure(std::string detail) {
    DesktopError error;
    error.detail_ = std::move(detail);
    return error;
  }

  // This error with why it failed beside it, for the log and tests only as above.
  DesktopError withDetail(std::string detail) && {
    detail_ = std::move(detail);
    return std::move(*this);
  }

  const std::string& name() const noexcept { return name_; }
  const std::string& message() const noexcept { return message_; }
  const std::string& detail() const noexcept { return detail_; }
  const char* what() const noexcept override { return message_.c_str(); }

  // Equal when the page would see the same answer: the detail is not compared.
  friend bool operator==(const DesktopError& a, const DesktopError& b) {
    return a.name_ == b.name_ && a.message_ == b.message_;
  }

 private:
  std::string name_;
  std::string message_;
  std::string detail_;
};

// Reply records: {"value": v}, or {"error": name, "message": message}.
nlohmann::json replyValue(nlohmann::json value);
nlohmann::json replyError(const DesktopError& error);
// Maps whatever an operation threw to its reply: a DesktopError as it is, anything else as the
// bare default error. Nothing of a foreign error reaches the page.
nlohmann::json replyFromException(std::exception_ptr error);

}  // namespace velmira
