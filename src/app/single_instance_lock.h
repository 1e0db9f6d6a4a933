// The single-instance lock: an exclusive, non-blocking advisory lock on "<identifier>.lock" in
// the user's private temporary folder, held for the life of the process.
#pragma once

#include <filesystem>
#include <optional>

#include "common/unique_fd.h"

namespace velmira {

// The locked descriptor, or none when the file cannot be opened (a link in its last component
// included) or another process holds the lock. The file is created 0600 when missing.
std::optional<UniqueFd> acquireSingleInstanceLock(const std::filesystem::path& file);

}  // namespace velmira
