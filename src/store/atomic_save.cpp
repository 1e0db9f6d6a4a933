#include "store/atomic_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "common/file_system_quirks.h"
#include "common/sha256.h"
#include "common/small_file.h"
#include "store/file_clone.h"
#include "store/file_error.h"

namespace velmira {

namespace {

using file_system_quirks::modesUnsupported;

// Whole-second time stamps (see file_system_quirks.h). The temporary just made shows that file
// system's clock: a target last changed before that second cannot change again unseen; one
// changed in it is compared by content, where it is small enough.
bool changedThisSecond(const struct stat& target, int temporary) {
  if (!file_system_quirks::wholeSecondStamps(target)) return false;
  struct stat now {};
  if (::fstat(temporary, &now) != 0) throwErrno("fstat");
  return std::max(target.st_mtim.tv_sec, target.st_ctim.tv_sec) >= now.st_ctim.tv_sec;
}

std::optional<Sha256Digest> contentToCompare(int source, const struct stat& target, int temporary) {
  if (target.st_size > kMaximumComparedContent || !changedThisSecond(target, temporary))
    return std::nullopt;
  return sha256(readAtMost(source, static_cast<std::size_t>(kMaximumComparedContent)));
}

// A larger target is not read twice: the save waits, off the main thread, until the file
// system's clock (the temporary's change time, touched again) has left the target's second,
// and takes the target's identity then. A rewrite after that shows in its time stamps. A clock
// that does not move within the bound leaves the identity as it was.
void waitOutTheSecond(int source, struct stat& target, int temporary) {
  constexpr auto kStep = std::chrono::milliseconds(50);
  constexpr int kSteps = 60;
  if (target.st_size <= kMaximumComparedContent || !changedThisSecond(target, temporary)) return;
  for (int step = 0; step < kSteps; ++step) {
    std::this_thread::sleep_for(kStep);
    if (::futimens(temporary, nullptr) != 0) throwErrno("futimens");
    if (!changedThisSecond(target, temporary)) break;
  }
  if (::fstat(source, &target) != 0) throwErrno("fstat");
}

off_t position(int fd) {
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0) throwErrno("lseek");
  return at;
}

}  // namespace

std::string writerKey(const struct stat& folderStatus, const std::string& target) {
  return std::to_string(static_cast<std::uint64_t>(folderStatus.st_dev)) + ":" +
         std::to_string(static_cast<std::uint64_t>(folderStatus.st_ino)) + ":" + target;
}

Writer openWriter(SharedFd directory, std::string target, SharedFd source,
                  const struct stat& targetStatus, const std::string& token, bool clone,
                  std::string key, std::string grant) {
  Writer writer;
  writer.temporary = std::string(kTemporaryPrefix) + token;
  const mode_t mode = targetStatus.st_mode & 0777;
  UniqueFd output;
  if (clone) {
    output = cloneFileAt(source->get(), directory->get(), writer.temporary, mode);
    writer.cloned = static_cast<bool>(output);
  }
  if (!output) {
    output.reset(::openat(directory->get(), writer.temporary.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // Exclusive creation: a failure created nothing, so there is nothing to remove.
    if (!output) throw fileError(errno);
    // Creation applies the umask; the saved file must keep the target's bits exactly, and has
    // them before its first byte. A file system that holds no modes of its own (FAT, exFAT,
    // drivers whose modes come from mount options) refuses the change: the save goes on with
    // the modes it gives.
    if (::fchmod(output.get(), mode) != 0 && !modesUnsupported(errno)) {
      const int error = errno;
      ::unlinkat(directory->get(), writer.temporary.c_str(), 0);
      throw fileError(error);
    }
  }
  struct stat status = targetStatus;
  try {
    writer.content = contentToCompare(source->get(), status, output.get());
    waitOutTheSecond(source->get(), status, output.get());
  } catch (const std::system_error& error) {
    ::unlinkat(directory->get(), writer.temporary.c_str(), 0);
    throw fileError(error.code().value());
  }
  writer.directory = std::move(directory);
  writer.target = std::move(target);
  writer.output = makeSharedFd(std::move(output));
  writer.source = std::move(source);
  writer.identity = FileIdentity::of(status);
  writer.key = std::move(key);
  writer.grant = std::move(grant);
  return writer;
}

void writeOutput(const Writer& writer, std::string_view bytes) {
  writeAll(writer.output->get(), bytes);
}

std::int64_t reuseRange(const Writer& writer, std::int64_t offset, std::int64_t length) {
  const int output = writer.output->get();
  if (writer.cloned && position(output) == offset) {
    // The clone already holds the old bytes here: step over them.
    if (::lseek(output, static_cast<off_t>(offset + length), SEEK_SET) < 0) throwErrno("lseek");
    return length;
  }
  const auto count = static_cast<std::size_t>(std::min(length, kMaximumReuseCopy));
  const std::unique_ptr<char[]> buffer(new char[count]);
  // A file that shrank under the save answers short; the commit would refuse it anyway.
  if (readAt(writer.source->get(), buffer.get(), count, static_cast<std::uint64_t>(offset)) !=
      count)
    throw fileError(0);
  writeAll(output, {buffer.get(), count});
  return static_cast<std::int64_t>(count);
}

void flushOutput(const Writer& writer) {
  const int output = writer.output->get();
  if (writer.cloned && ::ftruncate(output, position(output)) != 0) throwErrno("ftruncate");
  if (::fsync(output) != 0) throwErrno("fsync");
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

nlohmann::json commitWriter(const Writer& writer, const std::function<void()>& beforeRename) {
  const int folder = writer.directory->get();
  const auto changed = [] {
    return DesktopError(ErrorName::NoModificationAllowedError, SaveMessage::ChangedWhileSaved);
  };
  struct stat saved {};
  if (::fstat(writer.output->get(), &saved) != 0) {
    const int error = errno;
    discardWriter(writer);
    throw fileError(error);
  }
  struct stat now {};
  if (::fstatat(folder, writer.target.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(now.st_mode) || FileIdentity::of(now) != writer.identity) {
    discardWriter(writer);
    throw changed();
  }
  if (writer.content) {
    bool same = false;
    try {
      same =
          sha256(readAtMost(writer.source->get(),
                            static_cast<std::size_t>(kMaximumComparedContent))) == *writer.content;
    } catch (const std::system_error&) {
    }
    if (!same) {
      discardWriter(writer);
      throw changed();
    }
  }
  // The rename moves whatever stands at the temporary's name: it must be the file this save
  // wrote. Something else there is not ours to remove, and our file is gone already.
  struct stat temporary {};
  if (::fstatat(folder, writer.temporary.c_str(), &temporary, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(temporary, saved))
    throw changed();
  if (beforeRename) beforeRename();
  if (::renameat(folder, writer.temporary.c_str(), folder, writer.target.c_str()) != 0) {
    const int error = errno;
    discardWriter(writer);
    throw fileError(error);
  }
  // Swapped between the check and the rename: the target is not what this save wrote.
  if (::fstatat(folder, writer.target.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(now, saved))
    throw changed();
  // The rename changed the file's status time: its version is taken now.
  if (::fstat(writer.output->get(), &saved) != 0) throw fileError(errno);
  if (!S_ISREG(saved.st_mode))
    throw DesktopError(ErrorName::TypeMismatchError, FileMessage::RegularFileRequired);
  return nlohmann::json::object({{"nativeVersion", FileIdentity::of(saved).version()}});
}

void flushFolder(const Writer& writer) {
  if (const int error = velmira::flushFolder(writer.directory->get()); error != 0)
    throwErrno(error, "fsync folder");
}

void discardWriter(const Writer& writer) {
  ::unlinkat(writer.directory->get(), writer.temporary.c_str(), 0);
}

}  // namespace velmira
