// One open save (`Writer`): new content streams into a temporary file beside the target, and a
// commit replaces the target with it by a single rename, only while the target is still the
// file the save was opened on. Readers of the folder see the old file or the new one, never a
// mix; the target itself is never written.
//
// These functions work on an already opened folder and target; DesktopFiles keeps the table of
// open saves and validates the page's requests (atomic_save_operations.cpp).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/unique_fd.h"
#include "store/file_identity.h"
#include "store/writer.h"

namespace velmira {

namespace SaveMessage {
inline constexpr std::string_view BeingSaved = "This file is being saved.";
inline constexpr std::string_view ChangedWhileSaved = "The file changed while it was being saved.";
}  // namespace SaveMessage

// Temporaries keep this prefix, so ones left by a crash are recognisable.
inline constexpr std::string_view kTemporaryPrefix = ".velmira-write-";
// What one request may carry: Base64 characters, text bytes, bytes copied by one reuse.
inline constexpr std::size_t kMaximumBase64Chunk = 1'400'000;
inline constexpr std::size_t kMaximumTextChunk = 4 * 1024 * 1024;
inline constexpr std::int64_t kMaximumReuseCopy = 4 * 1024 * 1024;
// The largest target whose content a save compares at its commit where the time stamps cannot
// show a change; it is read twice. A larger one waits instead for the file system's clock to
// leave the second the target changed in, before its identity is taken (up to 3 s).
inline constexpr std::int64_t kMaximumComparedContent = 1024 * 1024;

// "<folder device>:<folder inode>:<name>".
std::string writerKey(const struct stat& folderStatus, const std::string& target);

// Creates the temporary for a save of `target` in `directory`: a clone of `source` when `clone`
// is asked and the file system can clone, else an empty file created exclusively; either way
// with exactly the target's permission bits (not narrowed by the umask), set before any byte.
// `targetStatus` is `source`'s status (a regular file). Throws the mapped DesktopError when the
// temporary cannot be created; nothing is left then.
Writer openWriter(SharedFd directory, std::string target, SharedFd source,
                  const struct stat& targetStatus, const std::string& token, bool clone,
                  std::string key, std::string grant);

// Appends `bytes` at the output's position. Throws std::system_error; the save stays usable.
void writeOutput(const Writer& writer, std::string_view bytes);

// Makes the next `length` bytes of the output those at `offset` of the old file, for a range
// already checked against the old file's size and version. A clone positioned at `offset`
// already holds them and only moves on; otherwise at most kMaximumReuseCopy bytes are copied.
// Answers how far the output advanced. Throws std::system_error for a failed seek, read or
// write, and the mapped DesktopError when the old file yields fewer bytes than asked.
std::int64_t reuseRange(const Writer& writer, std::int64_t offset, std::int64_t length);

// Cuts a clone's tail beyond the output's position, then flushes the output to the disk.
// Throws std::system_error. Safe on any thread: it touches only the writer's descriptors.
void flushOutput(const Writer& writer);

// Checks that the target is still the file the save began on and that the temporary's name
// still holds the file this save wrote, renames the temporary over the target, checks that the
// target is now that file, and answers {"nativeVersion": version token of the saved file}.
// Throws DesktopError: "The file changed while it was being saved." when the target is
// missing, not regular or another file, or something else stands at the temporary's name
// (which is then left alone); the mapped error number otherwise. On every other way out our
// temporary is gone.
// The output must have been flushed (flushOutput) first. `beforeRename` is a test seam: it runs
// between the checks and the rename, the window in which another program could swap the file.
nlohmann::json commitWriter(const Writer& writer, const std::function<void()>& beforeRename = {});

// Flushes the folder, so that the rename of a commit outlives a power loss. Throws
// std::system_error. Safe on any thread.
void flushFolder(const Writer& writer);

// Removes the temporary; the target is untouched. Never fails.
void discardWriter(const Writer& writer);

}  // namespace velmira
