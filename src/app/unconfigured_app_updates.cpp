/*
 * Serves a fixed status, and turns a manual check straight into "error", telling any change
 * callback set.
 */
#include "app/unconfigured_app_updates.h"

namespace velmira {

nlohmann::json UnconfiguredAppUpdates::status() const {
  return {{"state", phase_}, {"version", ""}, {"manual", manual_}};
}

void UnconfiguredAppUpdates::check() {
  manual_ = true;
  phase_ = "error";
  if (changed_) changed_();
}

}  // namespace velmira
