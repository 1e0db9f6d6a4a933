// The companion's private files (config.toml, cleanup.json): written whole or not at all, and
// never readable by anyone else at any moment.
#pragma once

#include <filesystem>
#include <string_view>

namespace velmira {

// Writes `bytes` to a fresh temporary file beside `file` (created 0600, exclusively, without
// following a link, before the first byte), flushes it, renames it over `file` (a link at
// `file` is replaced, never followed) and flushes the folder. Throws FileStepError (a
// std::system_error naming the step); the temporary file is removed on failure.
void writePrivateFileAtomically(const std::filesystem::path& file, std::string_view bytes);

}  // namespace velmira
