/*
 * Scans mount table text line by line for the device's volume. A line counts when its third field
 * equals the device's "major:minor". Past the lone " - " separator come the type, the source and
 * then the super options. Those options are split at commas and checked for "ro" or
 * "emergency_ro". The device overload feeds it /proc/self/mountinfo and answers false when that
 * table cannot be opened or read.
 */
#include "store/read_only_volume.h"

#include <fcntl.h>
#include <sys/sysmacros.h>

#include <string>
#include <system_error>

#include "common/small_file.h"
#include "common/unique_fd.h"

namespace velmira {
namespace {

// Whether the comma-separated `options` hold one of the read-only words.
bool readOnlyOption(std::string_view options) {
  // An empty option list answers false. Only whole words match: "ro,seclabel" is read-only, while
  // "rw,errors=remount-ro" is not, since its second word is not exactly "ro".
  while (!options.empty()) {
    const auto comma = options.find(',');
    const auto option = options.substr(0, comma);
    if (option == "ro" || option == "emergency_ro") return true;
    if (comma == std::string_view::npos) break;
    options.remove_prefix(comma + 1);
  }
  return false;
}

// Skips leading spaces and returns the text up to the next space, leaving `at` on that space or at
// the line's end. Past the end it returns an empty word, which matches no device and no option.
std::string_view field(std::string_view line, std::size_t& at) {
  while (at < line.size() && line[at] == ' ') ++at;
  const auto end = line.find(' ', at);
  const auto word = line.substr(at, end == std::string_view::npos ? line.size() - at : end - at);
  at = end == std::string_view::npos ? line.size() : end;
  return word;
}

}  // namespace

bool volumeReadOnly(std::string_view mountinfo, dev_t device) {
  const std::string wanted = std::to_string(major(device)) + ":" + std::to_string(minor(device));
  while (!mountinfo.empty()) {
    const auto newline = mountinfo.find('\n');
    const auto line = mountinfo.substr(0, newline);
    mountinfo.remove_prefix(newline == std::string_view::npos ? mountinfo.size() : newline + 1);
    // id parent major:minor root point options [optional...] - type source super-options
    std::size_t at = 0;
    field(line, at);
    field(line, at);
    // The first two calls step over the mount id and parent id. Each line for the same device is
    // checked, and the first read-only one answers true.
    if (field(line, at) != wanted) continue;
    // The separator is searched from after the device field, so the per-mount options and any
    // optional fields in between are skipped. Only the super options decide. A line without the
    // separator is ignored.
    const auto separator = line.find(" - ", at);
    if (separator == std::string_view::npos) continue;
    at = separator + 3;
    field(line, at);
    field(line, at);
    if (readOnlyOption(field(line, at))) return true;
  }
  return false;
}

bool volumeReadOnly(dev_t device) {
  constexpr std::size_t kMaximumTable = 64 << 20;
  const UniqueFd table(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  // A table that cannot be opened, or a read that throws, answers "not read-only".
  if (!table) return false;
  try {
    return volumeReadOnly(readAtMost(table.get(), kMaximumTable), device);
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace velmira
