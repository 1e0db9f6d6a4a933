// Skill-package downloads: the store's GitHub archive download over the shared HTTPS layer.
#include "store/desktop_skills.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

std::unique_ptr<SkillDownloads> makeSkills(WiringContext& context) {
  return std::make_unique<DesktopSkills>(context.queue, context.https);
}

}  // namespace velmira::wiring
