// Path canonicalisation and the private folder rule.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace velmira {

// Absolute path (relative paths are taken from the working folder) with the symbolic links of
// its longest existing prefix resolved, the missing tail kept as written, "." and ".." dropped
// (a ".." after a link goes up from the link's target, as the kernel would) and no trailing
// "/". Throws std::system_error when an existing prefix cannot be examined (for example EACCES
// or ELOOP).
std::filesystem::path canonicalisePath(const std::filesystem::path& path);

// A folder given by the user or the environment (the home, an XDG variable) as every
// executable and every path derived from it name it: an absolute path resolved once by
// canonicalisePath (a home at /home -> /var/home), so that only links below it meet the rules
// that refuse links. A relative path, or one whose existing part cannot be examined, is
// answered as written.
std::filesystem::path resolvedFolder(const std::filesystem::path& folder);

// A folder as the Codex projects and the agents compare folders. None when `path` does not
// begin with "/". Otherwise the path with "." and ".." removed first (textually, as written)
// and then every symbolic link of its longest existing prefix resolved, the missing tail kept;
// no trailing "/". The folder need not exist; an unreadable prefix leaves the path as written.
std::optional<std::string> directoryURL(const std::string& path);

// Whether a folder maker may make the missing folders above the one it is asked for.
enum class MissingParents { refuse, make };

// The one maker of private folders: makes `folder` with mode 0700 when nothing is at its path
// (and, with MissingParents::make, every missing folder above it the same way). An existing
// folder (links followed) stays exactly as it is; nothing is ever chmod-ed, so a umask that
// takes owner bits away shows in the private folder rule's checks instead of being repaired.
// Answers whether it made `folder` itself. Throws std::system_error as mkdir reported it
// (ENOENT for a missing parent under MissingParents::refuse), ENOTDIR for an item in the way
// that is no folder, or stat's error for one that cannot be examined (a dangling link: ENOENT).
bool makePrivateFolder(const std::filesystem::path& folder,
                       MissingParents parents = MissingParents::make);
// The same for a folder that must be new (a session's, an export's): its parent must exist, and
// anything already at the path, a folder too, fails with EEXIST.
void makeNewPrivateFolder(const std::filesystem::path& folder);

struct PrivateFolderOptions {
  // Make the folder with mode 0700 when nothing is at the path (links followed).
  bool create = true;
  // ... making any missing parents with mode 0700 as well.
  bool createParents = false;
  // Refuse a path that does not begin with "/".
  bool requireAbsolute = false;
  // Examine only the item at the path itself (never following a final link) and skip the
  // "same path with links resolved" test, so links among its parents are allowed.
  bool noFollowFinal = false;
};

struct PrivateFolderError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The private folder rule. Creates the folder 0700 when nothing is at the path (when
// options.create), then requires: the same path with links resolved, a directory (a final link
// is not followed, so a link is refused), owned by the effective user, mode exactly 0700. Never
// repairs. A failure to create or examine the folder is thrown as std::system_error, exactly
// as the system reported it; a check that does not hold throws PrivateFolderError, naming it.
// Answers `path`.
std::filesystem::path ensurePrivateFolder(const std::filesystem::path& path,
                                          PrivateFolderOptions options = {});

// The private folder rule (ensurePrivateFolder with `options`) for a folder kept across versions:
// the user's own folder whose mode is not 0700 gets 0700 back through a descriptor that follows
// no link, and what lies inside stays as it is. Everything else the rule refuses is thrown as
// std::system_error: ENOTDIR for a link at the path or an item that is no folder, ELOOP for a
// link above it (unless options.noFollowFinal), EACCES for another user's folder, or the
// system's error for a step that failed. Answers `folder`.
std::filesystem::path repairPrivateFolder(const std::filesystem::path& folder,
                                          PrivateFolderOptions options = {});

}  // namespace velmira
