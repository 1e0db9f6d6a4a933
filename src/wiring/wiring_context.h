// What every component's wiring may use: the platform, the main queue and the services shared by
// more than one component. Each component's own factory lives in its own wire_*.cpp file, so
// replacing one component touches one file.
#pragma once

#include <filesystem>
#include <memory>

#include "common/desktop_components.h"
#include "common/file_operations.h"
#include "common/glib_queue.h"
#include "download/https_client.h"
#include "platform/linux/gtk_platform.h"
#include "store/linux_bookmarks.h"

namespace velmira::wiring {

// Lives as long as the application; made before, and destroyed after, `Desktop`.
struct WiringContext {
  gtk::GtkPlatform& platform;
  GLibQueue& queue;
  LinuxBookmarks& bookmarks;
  // The one HTTPS download layer (skill packages, updates).
  HttpsClient& https;
};

// One factory per component (each in wire_<component>.cpp).
std::unique_ptr<FileOperations> makeFiles(WiringContext& context);
std::unique_ptr<SkillDownloads> makeSkills(WiringContext& context);
std::unique_ptr<AppUpdates> makeAppUpdates(WiringContext& context);
// Called by `Desktop` whenever it needs a new companion link; `resources` is the bundle's
// Resources folder.
std::unique_ptr<CompanionLink> makeAI(WiringContext& context,
                                      const std::filesystem::path& resources);
// Called by `Desktop` for the control agent and (antigravity) the Antigravity agent.
std::unique_ptr<AgentEndpoint> makeAgent(WiringContext& context,
                                         const std::filesystem::path& resources, bool antigravity);
// The shell's Codex project client, and (each call a new one) the app-server clients other
// components own for themselves; both in wire_projects.cpp.
std::unique_ptr<CodexProjects> makeProjects(WiringContext& context);
std::unique_ptr<CodexAppServer> makeAppServer(WiringContext& context);
std::unique_ptr<AntigravityWork> makeAntigravity(WiringContext& context);

}  // namespace velmira::wiring
