// Messages of the DesktopError values the Codex project client throws (CodexProjects,
// CodexAppServer), for those who pass them on or check them.
#pragma once

#include <string_view>

namespace velmira::ProjectsMessage {
inline constexpr std::string_view Busy = "PROJECT_SYNC_BUSY";
inline constexpr std::string_view CodexNotInstalled = "CODEX_NOT_INSTALLED";
inline constexpr std::string_view Failed = "PROJECT_SYNC_FAILED";
inline constexpr std::string_view Unsupported = "CODEX_PROJECTS_UNSUPPORTED";
inline constexpr std::string_view Cancelled = "PROJECT_SYNC_CANCELLED";
}  // namespace velmira::ProjectsMessage
