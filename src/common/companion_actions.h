// The actions the application asks of the companion, one JSON line each. The application sends
// no other, and the companion refuses any other.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace velmira {

inline constexpr std::array<std::string_view, 6> kCompanionActions = {
    "status", "connect", "generate", "cancel", "disconnect", "acknowledge"};

inline bool isCompanionAction(std::string_view action) {
  return std::find(kCompanionActions.begin(), kCompanionActions.end(), action) !=
         kCompanionActions.end();
}

}  // namespace velmira
