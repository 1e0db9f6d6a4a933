// The companion link: DesktopAI, which launches the bundle's velmira-ai-stdio.
#include "common/shared_settings.h"
#include "companion_client/desktop_ai.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

namespace {

class CompanionClient final : public CompanionLink {
 public:
  CompanionClient(WiringContext& context, const std::filesystem::path& resources)
      : ai_(context.queue, context.platform.standardDefaults(),
            BundleInfoFile(resources.parent_path()), resources) {}
  Task<nlohmann::json> call(std::string action, nlohmann::json payload) override {
    return ai_.call(std::move(action), std::move(payload));
  }
  Task<void> stop() override { return ai_.stop(); }
  Task<bool> hasRunningTask() override { return ai_.hasRunningTask(); }

 private:
  DesktopAI ai_;
};

}  // namespace

std::unique_ptr<CompanionLink> makeAI(WiringContext& context,
                                      const std::filesystem::path& resources) {
  return std::make_unique<CompanionClient>(context, resources);
}

}  // namespace velmira::wiring
