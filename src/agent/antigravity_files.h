// The two file steps through which the application changes files Google Antigravity reads,
// in folders the application does not own: finding a file below a root without passing a
// symbolic link, and one read-transform-write of a small file.
//
// Linux has no system file coordination. The edit reads through one descriptor that follows
// no link and cannot block, writes a replacement beside the file and renames it into place,
// and before the rename checks that the file is still the one it read (same identity, size,
// modification and change times); a file changed in between is read again. A program that
// rewrites the file in place (truncate, then write) can be met half done: a read that is empty
// or that the transform finds unsettled, while the file is changing, is read again. Another
// program writing the same file at the same instant can still race the rename.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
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

// Thrown by a transform for content that another program may have been caught writing (JSON
// cut short, entries gone that an earlier read of the same edit held). While the file is
// changing (changed within the last moments or since the read, or read otherwise by the
// previous attempt) edit() reads it again, within its attempts; otherwise it passes the error
// on.
struct UnsettledContent : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The file's content (none when absent) → the new content (none: delete the file).
using EditTransform =
    std::function<std::optional<std::string>(const std::optional<std::string>& current)>;

inline constexpr std::size_t kMaximumEditedFileBytes = 4'194'304;

// Reads `file` (no link followed, at most 4 MiB, a regular file), applies `transform` and
// writes its answer atomically when it differs, or deletes the file when it answers none. An
// empty file that is changing (as above) is read again rather than handed to `transform`,
// waiting until it has settled (on the calling thread, at most 50 ms per attempt). A
// rewritten file keeps its mode; a new one is made 0600. Throws DesktopError
// "NotAllowedError" (default message) for a link, a non-regular file, a file over 4 MiB or a
// parent folder reached through a link; the default DesktopError when the file kept changing
// over three attempts; the transform's error; std::system_error otherwise.
void edit(const std::filesystem::path& file, const EditTransform& transform);

}  // namespace velmira
