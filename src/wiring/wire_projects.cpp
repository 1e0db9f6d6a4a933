// The Codex app-server client, built here and nowhere else: the shell's (the page's project list
// and instruction folders) and those other components own for themselves (the Antigravity
// catalogue, each plugin registration). Every call makes a separate instance.
#include "codex/desktop_projects.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

namespace {

std::unique_ptr<DesktopProjects> desktopProjects(WiringContext& context) {
  return std::make_unique<DesktopProjects>(context.queue);
}

}  // namespace

std::unique_ptr<CodexProjects> makeProjects(WiringContext& context) {
  return desktopProjects(context);
}

std::unique_ptr<CodexAppServer> makeAppServer(WiringContext& context) {
  return desktopProjects(context);
}

}  // namespace velmira::wiring
