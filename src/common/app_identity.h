// Who the application is when no bundle says so, and where the user's folders are on Linux.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmira {

// The application identifier used when the bundle names none (the single-instance lock's
// name, the agent socket folder).
inline constexpr std::string_view kFallbackApplicationIdentifier = "app.velmira.desktop.unbundled";

// $HOME when set and not empty, else the password database's entry for the effective user,
// resolved once (resolvedFolder), so that every path derived from it agrees. Throws
// std::runtime_error when neither gives a folder.
std::filesystem::path homeFolder();

// The XDG base folders: the variable when it holds an absolute path (the XDG rule: relative
// values are ignored), else the default under the home folder. Nothing is created.
std::filesystem::path xdgDataHome();    // $XDG_DATA_HOME or ~/.local/share ("Application Support")
std::filesystem::path xdgCacheHome();   // $XDG_CACHE_HOME or ~/.cache ("Caches")
std::filesystem::path xdgConfigHome();  // $XDG_CONFIG_HOME or ~/.config

// The user's private temporary folder: $XDG_RUNTIME_DIR when it is set and passes the private
// folder rule as it stands (never created or repaired here); else /tmp/velmira-<uid>, made and
// checked by the private folder rule; if another user holds that name, "velmira-tmp" in the
// cache folder, made with its parents by the same rule. Never the shared /tmp itself. Throws
// PrivateFolderError or std::system_error when no private folder can be had.
std::filesystem::path userTemporaryFolder();

}  // namespace velmira
