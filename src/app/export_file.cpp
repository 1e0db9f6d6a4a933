/*
 * Stages export downloads in a private folder with a random name inside a temporary folder, then
 * copies the staged file into place. makeExportStaging creates that folder and answers the path of
 * the file inside it. removeExportStaging removes the parent of the path it gets, so it should
 * only get a path that makeExportStaging answered. copyFileAtomically opens the source, refuses
 * anything but a regular file, and leaves the write to replaceFile.
 */
#include "app/export_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <system_error>

#include "common/paths.h"
#include "common/small_file.h"
#include "common/uuid.h"

namespace velmira {

namespace fs = std::filesystem;

fs::path makeExportStaging(const fs::path& temporaryFolder) {
  const fs::path folder =
      temporaryFolder / (std::string(kExportFolderPrefix) + Uuid::random().string());
  makeNewPrivateFolder(folder);
  return folder / kExportFileName;
}

void removeExportStaging(const fs::path& stagedFile) {
  std::error_code ignored;
  fs::remove_all(stagedFile.parent_path(), ignored);
}

std::string lastPathComponent(std::string_view name) {
  while (name.size() > 1 && name.back() == '/') name.remove_suffix(1);
  if (name == "/") return std::string(name);
  const auto slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

void copyFileAtomically(const fs::path& from, const fs::path& to) {
  const std::optional<UniqueFd> in = openForReading(from);
  // An empty result from openForReading is always reported as ENOENT.
  if (!in) throwErrno(ENOENT, "open");
  struct stat info {};
  // fstat on the open descriptor checks the file actually being read, not whatever the path names
  // afterwards.
  if (::fstat(in->get(), &info) != 0) throwErrno("fstat");
  if (!S_ISREG(info.st_mode)) throwErrno(EINVAL, "export");
  // An ordinary document of the user's: the usual mode, narrowed by the umask.
  replaceFile(
      to, [&](int temporary) { copyContent(in->get(), temporary); }, documentMode());
}

}  // namespace velmira
