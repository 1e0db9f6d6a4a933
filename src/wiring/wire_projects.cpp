// The Codex app-server client that serves the page's project list and instruction folders.
#include "codex/desktop_projects.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

std::unique_ptr<CodexProjects> makeProjects(WiringContext& context) {
  return std::make_unique<DesktopProjects>(context.queue);
}

}  // namespace velmira::wiring
