#include "app/export_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "common/unique_fd.h"
#include "common/uuid.h"

namespace velmira {

namespace fs = std::filesystem;

fs::path makeExportStaging(const fs::path& temporaryFolder) {
  const fs::path folder =
      temporaryFolder / (std::string(kExportFolderPrefix) + Uuid::random().string());
  if (::mkdir(folder.c_str(), 0700) != 0) throwErrno("mkdir");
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

namespace {

// Copies the regular file `in` into `out`, mapped (an empty file has nothing to map).
void copyContents(int in, int out) {
  struct stat info {};
  if (::fstat(in, &info) != 0) throwErrno("fstat");
  if (!S_ISREG(info.st_mode)) throwErrno(EINVAL, "export");
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size == 0) return;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, in, 0);
  if (mapped == MAP_FAILED) throwErrno("mmap");
  try {
    writeAll(out, {static_cast<const char*>(mapped), size});
  } catch (...) {
    ::munmap(mapped, size);
    throw;
  }
  ::munmap(mapped, size);
}

}  // namespace

void copyFileAtomically(const fs::path& from, const fs::path& to) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) throwErrno("open");
  const fs::path temporary =
      to.parent_path() / ("." + to.filename().string() + "." + Uuid::random().string() + ".tmp");
  // An ordinary document of the user's: the usual mode, narrowed by the umask.
  UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!out) throwErrno("open");
  try {
    copyContents(in.get(), out.get());
    if (::fsync(out.get()) != 0) throwErrno("fsync");
    const int closed = ::close(out.release());
    if (closed != 0) throwErrno("close");
    if (::rename(temporary.c_str(), to.c_str()) != 0) throwErrno("rename");
  } catch (...) {
    out.reset();
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace velmira
