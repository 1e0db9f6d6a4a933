// The Antigravity integration: its catalogue, reconciliation and configuration files, with an
// app-server client of its own for the Codex folders.
#include "agent/antigravity_projects.h"
#include "common/app_identity.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

std::unique_ptr<AntigravityWork> makeAntigravity(WiringContext& context) {
  return std::make_unique<AntigravityProjects>(context.platform.standardDefaults(),
                                               context.platform.bundle(), makeAppServer(context),
                                               homeFolder());
}

}  // namespace velmira::wiring
