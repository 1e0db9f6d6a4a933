#include "common/desktop_error.h"

namespace velmira {

nlohmann::json replyValue(nlohmann::json value) {
  return nlohmann::json::object({{"value", std::move(value)}});
}

nlohmann::json replyError(const DesktopError& error) {
  return nlohmann::json::object({{"error", error.name()}, {"message", error.message()}});
}

nlohmann::json replyFromException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const DesktopError& desktop) {
    return replyError(desktop);
  } catch (...) {
    return replyError(DesktopError());
  }
}

}  // namespace velmira
