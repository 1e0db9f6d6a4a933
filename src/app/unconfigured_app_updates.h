// The update controller of a bundle that configures no update feed: it never checks, stays
// "idle", and reports "error" when the page asks for a check, since no updater ever started.
#pragma once

#include <string>

#include "app/desktop_components.h"

namespace velmira {

class UnconfiguredAppUpdates final : public AppUpdates {
 public:
  nlohmann::json status() const override;
  void start() override {}
  void check() override;
  void install() override {}
  void quitCancelled() override {}
  void setChanged(std::function<void()> changed) override { changed_ = std::move(changed); }
  void setCanRestart(std::function<Task<bool>()>) override {}

 private:
  std::string phase_ = "idle";
  bool manual_ = false;
  std::function<void()> changed_;
};

}  // namespace velmira
