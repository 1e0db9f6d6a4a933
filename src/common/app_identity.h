// Who the application is when no bundle says so, and where the user's folders are on Linux.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

// The application identifier used when the bundle names none (the single-instance lock's
// name, the agent socket folder).
inline constexpr std::string_view kFallbackApplicationIdentifier = "app.velmira.desktop.unbundled";

// $HOME when set and not empty, else the password database's entry for the effective user,
// resolved once (resolvedFolder), so that every path derived from it agrees. Throws
// std::runtime_error when neither gives a folder.
std::filesystem::path homeFolder();

// The effective user's home as the password database records it (an absolute path, as written
// there), whatever the environment says. Throws std::runtime_error when it names none.
std::filesystem::path passwordDatabaseHome();

// The XDG base folders: the variable when it holds an absolute path (the XDG rule: relative
// values are ignored), else the default under the home folder; either resolved like the home,
// so that every caller names the real place. Nothing is created.
std::filesystem::path xdgDataHome();    // $XDG_DATA_HOME or ~/.local/share ("Application Support")
std::filesystem::path xdgCacheHome();   // $XDG_CACHE_HOME or ~/.cache ("Caches")
std::filesystem::path xdgConfigHome();  // $XDG_CONFIG_HOME or ~/.config

// The Codex CLI's home: $CODEX_HOME when set and not empty, resolved like the home, or none
// when it is relative (the CLI would find another one in every working folder); else ~/.codex.
// Throws what homeFolder() throws.
std::optional<std::filesystem::path> codexHomeFolder();

// What the user's private temporary folder is derived from: the system's records, unless a test
// names its own.
struct TemporaryFolderPlaces {
  // Empty: the effective user's home in the password database.
  std::filesystem::path home;
  // The machine's identity, the first of these files that holds one; the host name when none
  // does.
  std::vector<std::filesystem::path> machineIdentities = {"/etc/machine-id",
                                                          "/var/lib/dbus/machine-id"};
};

// 16 hexadecimal digits naming this machine for the effective user (a digest of the machine's
// identity, which is not shown, and the user's id).
std::string machineKey(const TemporaryFolderPlaces& places = {});

// Where the user's private temporary folder lies, made and checked by nothing:
// "<home>/.cache/velmira/<machine key>", the home taken from the password database, it and
// ~/.cache resolved. Throws std::runtime_error when the user has no home.
std::filesystem::path userTemporaryFolderPath(const TemporaryFolderPlaces& places = {});

// Where versions that named it after the machine alone had it: an instance of such a version
// holds its lock there.
std::filesystem::path formerUserTemporaryFolderPath(const TemporaryFolderPlaces& places = {});

// The user's private temporary folder (the single-instance lock, its reopen socket, the agent
// sockets, export staging, downloads in progress), at userTemporaryFolderPath, made when
// missing and checked by the private folder rule. It comes from the effective user and the
// machine alone, never from the environment, so every start of one user on one machine (a
// desktop, su, ssh, cron, before or after a session made /run/user/UID) meets the same one;
// nothing in a shared folder (/tmp) or the runtime folders decides it; and a home shared by
// several machines gives each its own. Every folder from the home down to it, links resolved,
// must be the user's or root's and writable by no other user (a group of the user alone
// aside), and where ~/.cache leads out of the home so must every folder above its target (a
// sticky one aside): so no other user can take it first, move it away mid-session, or make a
// start meet a lock other than the running instance's. Throws PrivateFolderError naming the
// folder that fails, or std::system_error when a folder cannot be made or examined.
std::filesystem::path userTemporaryFolder(const TemporaryFolderPlaces& places = {});

}  // namespace velmira
