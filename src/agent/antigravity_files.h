// The two file steps through which the application changes files Google Antigravity reads,
// in folders the application does not own: finding a file below a root without passing a
// symbolic link, and one read-transform-write of a small file.
//
// Linux has no system file coordination. The edit reads through one descriptor that follows
// no link and cannot block, writes a replacement beside the file and renames it into place,
// and before the rename checks that the file is still the one it read (same identity, size and
// modification time); a file changed in between is read again. Another program writing the
// same file at the same instant can still race the rename.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

inline constexpr std::string_view kWorkspaceUnavailable = "WORKSPACE_UNAVAILABLE";

// The file named by `path` below `root`, or none when a folder on the way is missing and
// `create` is false (with `create` each missing folder is made, default permissions). Throws
// DesktopError "NotFoundError" / "WORKSPACE_UNAVAILABLE" when `root` is missing, no folder or
// reached through a link; "NotAllowedError" (default message) when a folder on the way is a
// link or no folder; std::system_error when one cannot be made or examined.
std::optional<std::filesystem::path> workspaceFile(const std::filesystem::path& root,
                                                   const std::vector<std::string>& path,
                                                   bool create);

// The file's content (none when absent) → the new content (none: delete the file).
using EditTransform =
    std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

inline constexpr std::size_t kMaximumEditedFileBytes = 4'194'304;

// Reads `file` (no link followed, at most 4 MiB, a regular file), applies `transform` and
// writes its answer atomically when it differs, or deletes the file when it answers none. A
// rewritten file keeps its mode; a new one is made 0600. Throws DesktopError
// "NotAllowedError" (default message) for a link, a non-regular file, a file over 4 MiB or a
// parent folder reached through a link; the transform's error; std::system_error otherwise.
void edit(const std::filesystem::path& file, const EditTransform& transform);

}  // namespace velmira
