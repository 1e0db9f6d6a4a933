// The single-instance lock: an exclusive, non-blocking advisory lock on "<identifier>.lock" in
// the user's private temporary folder, held for the life of the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace velmira {

// The line a start says when no lock can be had at all, before the reason.
inline constexpr std::string_view kNoSingleInstanceLock =
    "Velmira cannot start: no single-instance lock: ";

// The locked descriptor, or none when another process holds the lock. The file is created 0600
// when missing. Throws std::system_error when it cannot be opened or is no regular file (a
// link, FIFO or folder planted at its name): no lock can be had there at all.
std::optional<UniqueFd> acquireSingleInstanceLock(const std::filesystem::path& file);

// "<identifier>.lock" in `folder`, named after the fallback identifier when there is none.
std::filesystem::path singleInstanceLockFile(const std::filesystem::path& folder,
                                             const std::optional<std::string>& identifier);

// The lock a launcher took and handed over as the inherited descriptor `fd`: adopted (and made
// close-on-exec again) only when `fd` is `file` itself, as the path names it now, and holds
// its lock; otherwise none, and `fd` is left alone.
std::optional<UniqueFd> adoptSingleInstanceLock(int fd, const std::filesystem::path& file);

// The same lock, waited for while another process holds it (the instance that an update
// started this one to replace, until it has exited). Throws as acquireSingleInstanceLock does.
UniqueFd awaitSingleInstanceLock(const std::filesystem::path& file);

// Waits while another process holds the lock at `file`, when a lock file of this user is
// there: the instance of an earlier version that kept its lock elsewhere, which an update
// replaces. Nothing at `file`, or anything but a file of this user, is nothing to wait for.
void awaitFormerSingleInstanceLock(const std::filesystem::path& file);

}  // namespace velmira
