/*
 * Small-file steps for reading, appending, exclusive creation and whole-file replacement. Files
 * open for reading without waiting on a FIFO and are read at offsets with retries on EINTR, within
 * a byte cap for regular files. Appending works only on an existing regular file, and exclusive
 * creation sets an exact mode. Every failure is a FileStepError, a std::system_error whose message
 * is the step's verb and then the path, so callers learn both the step and the errno. replaceFile
 * creates a temporary in the target's folder and lets a writer fill it. It then flushes, closes
 * and renames it over the target and flushes the folder, unlinking the temporary on every failure
 * before the rename.
 */
#include "common/small_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/file_system_quirks.h"
#include "common/uuid.h"

namespace velmira {
namespace fs = std::filesystem;

// Verbs that come before a path: FileStep::create with /a/b gives "create a temporary for /a/b".
// "use" covers a value outside the listed enumerators.
std::string_view fileStepName(FileStep step) {
  switch (step) {
    case FileStep::open:
      return "open";
    case FileStep::examine:
      return "examine";
    case FileStep::read:
      return "read";
    case FileStep::create:
      return "create a temporary for";
    case FileStep::setMode:
      return "set the mode of a temporary for";
    case FileStep::write:
      return "write a temporary for";
    case FileStep::flush:
      return "flush a temporary for";
    case FileStep::close:
      return "close a temporary for";
    case FileStep::rename:
      return "replace";
    case FileStep::flushFolder:
      return "flush the folder of";
    case FileStep::createFile:
      return "create";
  }
  return "use";
}

namespace {

std::string describe(FileStep step, const fs::path& file) {
  std::string what(fileStepName(step));
  // An empty path, as copyContent passes, reads as "a file".
  what += file.empty() ? std::string(" a file") : " " + file.string();
  return what;
}

[[noreturn]] void fail(FileStep step, int error, const fs::path& file) {
  throw FileStepError(step, error, file);
}

}  // namespace

// The generic category makes code() compare directly with errno values.
FileStepError::FileStepError(FileStep step, int error, const fs::path& file)
    : std::system_error(error, std::generic_category(), describe(step, file)), step_(step) {}

std::optional<UniqueFd> openForReading(const fs::path& file, FinalLink link) {
  // O_NONBLOCK keeps open from waiting on a FIFO with no writer; O_NOCTTY keeps a terminal from
  // becoming the controlling one.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  // With O_NOFOLLOW, a final link makes open fail with ELOOP.
  if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
  UniqueFd fd(::open(file.c_str(), flags));
  if (!fd) {
    // Only a missing file gives none; every other errno throws at the open step.
    if (errno == ENOENT) return std::nullopt;
    fail(FileStep::open, errno, file);
  }
  return fd;
}

std::size_t readAt(int fd, char* bytes, std::size_t count, std::uint64_t offset,
                   const fs::path& file) {
  std::size_t done = 0;
  while (done < count) {
    // pread leaves the descriptor's offset alone, and each pass continues at offset + done.
    const ssize_t n = ::pread(fd, bytes + done, count - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(FileStep::read, errno, file);
    // End of file ends the loop, so the result is below count only when the file ended first.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

std::string readExactly(int fd, std::size_t count, std::uint64_t offset, const fs::path& file) {
  std::string bytes(count, '\0');
  // A file that ended before count bytes is reported as EIO.
  if (readAt(fd, bytes.data(), count, offset, file) != count) fail(FileStep::read, EIO, file);
  return bytes;
}

std::string readAtMost(int fd, std::size_t limit, const fs::path& file) {
  std::string bytes;
  char chunk[65536];
  // Reads up to limit + 1 bytes, so a caller can tell a file of exactly limit bytes from a larger
  // one: with limit 10, an 11-byte file gives 11 bytes.
  while (bytes.size() <= limit) {
    // Each pass asks for at most one chunk and never goes past limit + 1 in total.
    const std::size_t want = std::min(sizeof chunk, limit + 1 - bytes.size());
    const std::size_t n = readAt(fd, chunk, want, bytes.size(), file);
    bytes.append(chunk, n);
    if (n < want) break;
  }
  return bytes;
}

namespace {

// Examines and reads what `fd` opened into `result` (status notRegular, tooLarge or read).
void readOpened(int fd, std::size_t limit, const fs::path& file, CappedRead& result) {
  struct stat& info = result.info;
  if (::fstat(fd, &info) != 0) fail(FileStep::examine, errno, file);
  if (!S_ISREG(info.st_mode)) {
    result.status = CappedRead::Status::notRegular;
    return;
  }
  // st_size is checked first so that a large file is refused without being read; the length check
  // after the read still catches growth.
  if (static_cast<std::uintmax_t>(info.st_size) > limit) {
    result.status = CappedRead::Status::tooLarge;
    return;
  }
  result.bytes = readAtMost(fd, limit, file);
  // A file that grew past the cap while it was read is as large as one that started so.
  if (result.bytes.size() > limit) {
    result.status = CappedRead::Status::tooLarge;
    result.bytes.clear();
    return;
  }
  result.status = CappedRead::Status::read;
}

// An opened file that must be a regular one: examine fails with EINVAL otherwise.
void requireRegular(int fd, const fs::path& file) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) fail(FileStep::examine, errno, file);
  if (!S_ISREG(info.st_mode)) fail(FileStep::examine, EINVAL, file);
}

}  // namespace

CappedRead readRegularFile(const fs::path& file, std::size_t limit, FinalLink link) {
  CappedRead result;
  std::optional<UniqueFd> fd;
  try {
    fd = openForReading(file, link);
  } catch (const FileStepError& error) {
    // Only ELOOP under FinalLink::refuse, a final link, becomes notRegular; every other error
    // propagates.
    if (error.code().value() != ELOOP || link != FinalLink::refuse) throw;
    result.status = CappedRead::Status::notRegular;
    return result;
  }
  // A missing file leaves result as constructed.
  if (fd) readOpened(fd->get(), limit, file, result);
  return result;
}

std::optional<std::string> readBundleFile(const fs::path& file) {
  try {
    // Bundle files follow final links. Any status other than read gives none, like a
    // FileStepError.
    CappedRead read = readRegularFile(file, kMaximumBundleFileBytes, FinalLink::follow);
    if (read.status == CappedRead::Status::read) return std::move(read.bytes);
  } catch (const FileStepError&) {
    // unreadable: as if missing
  }
  return std::nullopt;
}

std::optional<UniqueFd> openRegularFile(const fs::path& file, FinalLink link) {
  std::optional<UniqueFd> fd = openForReading(file, link);
  // A missing file stays none; an item that is not regular throws EINVAL at the examine step.
  if (fd) requireRegular(fd->get(), file);
  return fd;
}

std::optional<std::string> readWholeRegularFile(const fs::path& file, std::size_t limit,
                                                FinalLink link) {
  const std::optional<UniqueFd> fd = openForReading(file, link);
  if (!fd) return std::nullopt;
  CappedRead result;
  readOpened(fd->get(), limit, file, result);
  // Not regular becomes EINVAL at examine; too large becomes EFBIG at read.
  if (result.status == CappedRead::Status::notRegular) fail(FileStep::examine, EINVAL, file);
  if (result.status == CappedRead::Status::tooLarge) fail(FileStep::read, EFBIG, file);
  return std::move(result.bytes);
}

mode_t documentMode() {
  // umask() cannot be read without setting it; the kernel shows it here since Linux 4.7.
  mode_t mask = 022;
  if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      unsigned value = 0;
      // %o reads octal, and the space in the format matches the tab after the colon, so
      // "Umask:\t0077" gives 077.
      if (std::sscanf(line, "Umask: %o", &value) == 1) {
        mask = static_cast<mode_t>(value) & 0777;
        break;
      }
    }
    std::fclose(status);
  }
  // Umask 022 gives 0644; umask 077 gives 0600.
  return 0666 & ~mask;
}

void copyContent(int source, int temporary) {
  char chunk[262144];
  for (;;) {
    const ssize_t n = ::read(source, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // The empty path makes the message "read a file".
    if (n < 0) fail(FileStep::read, errno, {});
    if (n == 0) return;
    try {
      writeAll(temporary, {chunk, static_cast<std::size_t>(n)});
    } catch (const std::system_error& error) {
      fail(FileStep::write, error.code().value(), {});
    }
  }
}

namespace {

// Creates `created` exclusively with `mode` exactly (whatever the umask, before any byte is in
// it); failures are the steps `creating` and `giving` of `named`, and remove what was made.
UniqueFd createExclusive(const fs::path& created, int access, mode_t mode, FileStep creating,
                         FileStep giving, const fs::path& named) {
  UniqueFd fd(
      ::open(created.c_str(), access | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600));
  if (!fd) fail(creating, errno, named);
  if (::fchmod(fd.get(), mode) != 0) {
    const int error = errno;
    // The descriptor is closed before the file is unlinked.
    fd.reset();
    ::unlink(created.c_str());
    fail(giving, error, named);
  }
  return fd;
}

}  // namespace

UniqueFd createPrivateFile(const fs::path& file, int access) {
  // The same step is named for a failure to create and a failure to set the mode.
  return createExclusive(file, access, 0600, FileStep::createFile, FileStep::createFile, file);
}

std::optional<UniqueFd> openForAppending(const fs::path& file) {
  return openForAppending(AT_FDCWD, file.string(), file);
}

// O_APPEND puts each write at the end; O_NOFOLLOW refuses a final link.
std::optional<UniqueFd> openForAppending(int directory, const std::string& name,
                                         const fs::path& file) {
  // A FIFO without a reader fails with ENXIO here instead of waiting for one.
  UniqueFd fd(::openat(directory, name.c_str(),
                       O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return std::nullopt;
    fail(FileStep::open, errno, file);
  }
  // An item that opened but is not regular, such as a FIFO with a reader, is refused with EINVAL.
  requireRegular(fd.get(), file);
  return fd;
}

void replaceFile(const fs::path& file, const ContentWriter& content, mode_t mode) {
  // A bare name is replaced in the working folder.
  const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  const fs::path temporary =
      folder / ("." + file.filename().string() + "." + Uuid::random().string() + ".tmp");
  UniqueFd fd =
      createExclusive(temporary, O_WRONLY, mode, FileStep::create, FileStep::setMode, file);
  // Closes and removes the temporary, then throws the given step against the target path.
  const auto discard = [&](FileStep step, int error) {
    fd.reset();
    ::unlink(temporary.c_str());
    fail(step, error, file);
  };
  try {
    content(fd.get());
  } catch (const FileStepError& error) {
    discard(error.step(), error.code().value());
  } catch (const std::system_error& error) {
    discard(FileStep::write, error.code().value());
  } catch (...) {
    fd.reset();
    ::unlink(temporary.c_str());
    throw;
  }
  // The contents reach the disk before they replace the old name.
  if (::fsync(fd.get()) != 0) discard(FileStep::flush, errno);
  // release hands the descriptor to close so that UniqueFd does not close it again, and a close
  // error is still reported.
  if (::close(fd.release()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(FileStep::close, error, file);
  }
  // rename replaces the target in one step, so readers see either the old file or the new one.
  if (::rename(temporary.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    fail(FileStep::rename, error, file);
  }
  // A folder that cannot be opened for reading has nothing more to make durable.
  const UniqueFd directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory) return;
  // Flushing the folder makes the rename itself durable.
  if (const int error = flushFolder(directory.get()); error != 0)
    fail(FileStep::flushFolder, error, file);
}

int flushFolder(int directory) {
  // Returns 0 on success or when folderFlushUnsupported accepts the errno, otherwise the errno.
  if (::fsync(directory) == 0 || file_system_quirks::folderFlushUnsupported(errno)) return 0;
  return errno;
}

void replaceFile(const fs::path& file, std::string_view bytes, mode_t mode) {
  replaceFile(
      file,
      [bytes, &file](int temporary) {
        try {
          writeAll(temporary, bytes);
        } catch (const std::system_error& error) {
          // A write failure is reported against the target file, not the temporary.
          fail(FileStep::write, error.code().value(), file);
        }
      },
      mode);
}

}  // namespace velmira
