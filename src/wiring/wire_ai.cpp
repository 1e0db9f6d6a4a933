// The companion link: DesktopAI, which launches the bundle's velmira-ai-stdio.
#include "common/shared_settings.h"
#include "companion_client/desktop_ai.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

std::unique_ptr<CompanionLink> makeAI(WiringContext& context,
                                      const std::filesystem::path& resources) {
  return std::make_unique<DesktopAI>(context.queue, context.platform.standardDefaults(),
                                     BundleInfoFile(resources.parent_path()), resources);
}

}  // namespace velmira::wiring
