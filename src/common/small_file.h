// The one layer for small files that come from, or go to, places the process does not fully
// control (agent folders, the companion's session, user defaults, tool lists, exports).
//
// Reading never follows a final link, never blocks (a FIFO put at the path cannot hang the
// reader), accepts regular files only and never reads past a cap. Replacing writes a private
// temporary beside the target (created 0600 with O_EXCL before the first byte), flushes it,
// closes it, renames it over the target and flushes the folder, so the target holds either its
// old bytes or all of the new ones. Every failure names the step it happened at.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/unique_fd.h"

namespace velmira {

// Where a small-file operation failed.
enum class FileStep {
  open,         // opening the file (or the source) for reading
  examine,      // fstat of what was opened
  read,         // reading it
  create,       // creating the temporary beside the target
  setMode,      // giving the temporary its mode
  write,        // writing the temporary
  flush,        // fsync of the temporary
  close,        // closing the temporary
  rename,       // renaming it over the target
  flushFolder,  // fsync of the target's folder after the rename
  createFile,   // creating a private file of its own (not a temporary), mode included
};
std::string_view fileStepName(FileStep step);

// A failed step: a std::system_error carrying errno's value (generic category), and the step.
class FileStepError : public std::system_error {
 public:
  FileStepError(FileStep step, int error, const std::filesystem::path& file);
  FileStep step() const noexcept { return step_; }

 private:
  FileStep step_;
};

// What to do with a link at the final component of a path that is read.
enum class FinalLink {
  refuse,  // the rule for outside files
  follow,  // only for the application's own bundle, which a package may assemble from links
};

// The cap for a file of the application's own bundle: far above its largest program even in a
// sanitizer build; a bundle file beyond it is not ours.
inline constexpr std::size_t kMaximumBundleFileBytes = 512 * 1024 * 1024;

// A missing file is the same answer at every entry point that reads or appends: none
// (std::nullopt, or CappedRead::Status::absent), never an error; every other failure throws
// FileStepError naming its step.

// Opens `file` for reading, close-on-exec, without blocking and never as a controlling
// terminal; with FinalLink::refuse a link fails with ELOOP. None when nothing is there
// (ENOENT); throws FileStepError(open) for any other failure.
std::optional<UniqueFd> openForReading(const std::filesystem::path& file,
                                       FinalLink link = FinalLink::refuse);

// The one read loop: `count` bytes at `offset` into `bytes` (pread: the descriptor's own
// offset is neither used nor moved), stopping early only where the file ends; EINTR is
// retried. Answers how many bytes it read, so a caller that needs all of them compares.
// Throws FileStepError(read) with the system's errno; `file` only names the item.
std::size_t readAt(int fd, char* bytes, std::size_t count, std::uint64_t offset,
                   const std::filesystem::path& file = {});

// Exactly `count` bytes at `offset` through readAt(); a file that ends first fails with
// FileStepError(read, EIO).
std::string readExactly(int fd, std::size_t count, std::uint64_t offset = 0,
                        const std::filesystem::path& file = {});

// Reads `fd` from its start through readAt() until its end or until `limit` + 1 bytes are in
// hand, whichever is first. Throws FileStepError(read).
std::string readAtMost(int fd, std::size_t limit, const std::filesystem::path& file = {});

// A file read through one descriptor from openForReading(), examined through that descriptor,
// and never read past `limit` + 1 bytes.
struct CappedRead {
  enum class Status {
    absent,      // nothing at the path
    notRegular,  // a link (unless followed), a folder, a FIFO, a device...
    tooLarge,    // more than `limit` bytes
    read,        // `bytes` holds the whole file
  };
  Status status = Status::absent;
  std::string bytes;
  struct stat info {};  // what the descriptor showed, once opened
};
// Throws FileStepError when the item cannot be opened (other than ENOENT, and ELOOP for a
// refused link), examined or read.
CappedRead readRegularFile(const std::filesystem::path& file, std::size_t limit,
                           FinalLink link = FinalLink::refuse);

// A file of the application's own bundle (links followed, at most kMaximumBundleFileBytes), or
// none: a missing file and anything else in its place (a FIFO, a folder, an unreadable or
// oversized file) read alike, so that none of them can hold the start.
std::optional<std::string> readBundleFile(const std::filesystem::path& file);

// A regular file opened for reading, for a reader that streams it with no cap; none when
// nothing is there. Throws FileStepError: open with ELOOP for a refused link, examine with
// EINVAL when it is no regular file.
std::optional<UniqueFd> openRegularFile(const std::filesystem::path& file,
                                        FinalLink link = FinalLink::refuse);

// The whole regular file; none when nothing is there. Throws FileStepError: open with ELOOP for
// a refused link, examine with EINVAL when it is no regular file, read with EFBIG when it holds
// more than `limit` bytes.
std::optional<std::string> readWholeRegularFile(const std::filesystem::path& file,
                                                std::size_t limit,
                                                FinalLink link = FinalLink::refuse);

// The mode a new document of the user's gets: 0666 narrowed by the process's umask (read
// without changing it, so other threads never see a cleared umask).
mode_t documentMode();

// fsync of an open folder: 0, or the errno of a failure. A file system without folder flushes
// (some network and FUSE ones answer EINVAL) has nothing more to make durable, so that is 0;
// any other error (EIO) is one: the rename before it may not be on the disk.
int flushFolder(int directory);

// Writes the temporary's content through its descriptor; throws FileStepError (write, or read
// for a source it copies from).
using ContentWriter = std::function<void(int temporary)>;

// Replaces `file` by a temporary beside it that `content` fills and that gets `mode` exactly
// (whatever the umask) before the rename. A link at `file` is replaced, never followed. On
// failure before the rename the temporary is removed and `file` is untouched; a failure of the
// folder flush comes after `file` already holds the new bytes. Throws FileStepError.
void replaceFile(const std::filesystem::path& file, const ContentWriter& content, mode_t mode);
// The same with the bytes in hand.
void replaceFile(const std::filesystem::path& file, std::string_view bytes, mode_t mode = 0600);

// Creates `file` for writing (`access` O_WRONLY, or O_RDWR to read it back), private from its
// first byte: exclusive (an existing file or a link at the path fails with EEXIST), never a
// controlling terminal, mode exactly 0600 whatever the umask. Throws FileStepError(createFile);
// a file it made but could not give its mode is removed.
UniqueFd createPrivateFile(const std::filesystem::path& file, int access = O_WRONLY);

// Opens an existing file for appending, with the reading rule: a link at the final component
// fails (ELOOP), a FIFO never blocks the opener, anything but a regular file fails (EINVAL).
// None when nothing is there (ENOENT); throws FileStepError(open or examine) otherwise.
std::optional<UniqueFd> openForAppending(const std::filesystem::path& file);
// The same, for the entry `name` of the open folder `directory` (a caller that walked to the
// folder itself, without following links); `file` only names the item in errors.
std::optional<UniqueFd> openForAppending(int directory, const std::string& name,
                                         const std::filesystem::path& file);

// Copies from `source` (from its current offset to its end) into `temporary`; the
// ContentWriter of a file copy.
void copyContent(int source, int temporary);

}  // namespace velmira
