#include "testing/prerequisites.h"

#include <cstdlib>
#include <string_view>

namespace velmira::testing {

bool prerequisitesRequired() {
  const char* ci = std::getenv("CI");
  if (ci == nullptr) return false;
  const std::string_view value(ci);
  return !value.empty() && value != "0" && value != "false";
}

}  // namespace velmira::testing
