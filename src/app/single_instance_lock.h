// The single-instance lock: an exclusive, non-blocking advisory lock on "<identifier>.lock" in
// the user's private temporary folder, held for the life of the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "common/unique_fd.h"

namespace velmira {

// The locked descriptor, or none when the file cannot be opened (a link in its last component
// included) or another process holds the lock. The file is created 0600 when missing.
std::optional<UniqueFd> acquireSingleInstanceLock(const std::filesystem::path& file);

// "<identifier>.lock" in `folder`, named after the fallback identifier when there is none.
std::filesystem::path singleInstanceLockFile(const std::filesystem::path& folder,
                                             const std::optional<std::string>& identifier);

// The lock a launcher took and handed over as the inherited descriptor `fd`: adopted (and made
// close-on-exec again) only when `fd` is `file` itself, as the path names it now, and holds
// its lock; otherwise none, and `fd` is left alone.
std::optional<UniqueFd> adoptSingleInstanceLock(int fd, const std::filesystem::path& file);

// The same lock, waited for while another process holds it (the instance that an update
// started this one to replace, until it has exited); none when the file cannot be opened.
std::optional<UniqueFd> awaitSingleInstanceLock(const std::filesystem::path& file);

}  // namespace velmira
