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

// Where the user's private temporary folder is looked for: the system's places, unless a test
// names its own.
struct TemporaryFolderPlaces {
  std::filesystem::path runtimeRoot = "/run/user";
  std::filesystem::path sharedRoot = "/tmp";
  // Empty: the effective user's home in the password database.
  std::filesystem::path home;
};

// The user's private temporary folder (the single-instance lock, its reopen socket, export
// staging), derived from the effective user alone, never from the environment, so that every
// start of one user (a desktop, su, ssh, cron) finds the same one: <runtimeRoot>/<uid> when it
// exists and passes the private folder rule as it stands (never created or repaired here);
// else <sharedRoot>/velmira-<uid>, made and checked by the private folder rule; if another
// user holds that name, ".cache/velmira-tmp" in the home, made with its parents by the same
// rule. Never the shared /tmp itself. Throws PrivateFolderError or std::system_error when no
// private folder can be had.
std::filesystem::path userTemporaryFolder(const TemporaryFolderPlaces& places = {});

}  // namespace velmira
