// Export downloads: the private staging folder a download lands in, and the copy of the staged
// file to the place the user chose.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmira {

// The staging folder's name: this prefix and a new UUID.
inline constexpr std::string_view kExportFolderPrefix = "velmira-export-";
// The staged file inside it.
inline constexpr std::string_view kExportFileName = "export";

// Makes a new staging folder (mode 0700) inside `temporaryFolder`, which must exist; answers the
// staged file's path. Throws std::system_error.
std::filesystem::path makeExportStaging(const std::filesystem::path& temporaryFolder);
// Removes the staging folder of `stagedFile` with everything in it; failures are ignored.
void removeExportStaging(const std::filesystem::path& stagedFile);

// The last path component of a suggested file name ("a/b.txt" gives "b.txt", "dir/" gives
// "dir").
std::string lastPathComponent(std::string_view name);

// Writes the bytes of the regular file `from` (not through a final link) to `to` atomically: a
// private temporary beside `to`, flushed, given the mode of a new document, renamed over it, then
// the folder flushed, so `to` holds either its old content or the whole export. Throws
// std::system_error and leaves no temporary file behind.
void copyFileAtomically(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace velmira
