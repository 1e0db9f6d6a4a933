// The agent endpoints read and replace files in folders the application may not own through
// the common small-file layer; openNoFollow() is its reader under the agent code's name.
#pragma once

#include <filesystem>
#include <optional>

#include "common/small_file.h"

namespace velmira {

// openForReading() with links refused: none when nothing is there, FileStepError otherwise
// (ELOOP for a link).
inline std::optional<UniqueFd> openNoFollow(const std::filesystem::path& file) {
  return openForReading(file, FinalLink::refuse);
}

}  // namespace velmira
