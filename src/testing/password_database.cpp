/*
 * Builds a copy of the password database in which the effective user's home is replaced. It also
 * wraps a command so that, when run as root, the command sees that copy bind-mounted over
 * /etc/passwd in a private mount namespace. The file must be written before the wrapped command
 * runs.
 */
#include "testing/password_database.h"

#include <unistd.h>

#include <sstream>

#include "testing/temp_dir.h"

namespace velmira::testing {

void writePasswordDatabaseNaming(const std::filesystem::path& home,
                                 const std::filesystem::path& file) {
  const std::string uid = std::to_string(::geteuid());
  std::istringstream database(readFile("/etc/passwd"));
  std::string text, line;
  bool found = false;
  while (std::getline(database, line)) {
    std::vector<std::string> fields;
    // Splits on every colon and keeps empty fields: "a::b" gives "a", "", "b". A line with no
    // colon gives one field.
    for (std::size_t at = 0, end;; at = end + 1) {
      end = line.find(':', at);
      fields.push_back(line.substr(at, end == std::string::npos ? end : end - at));
      if (end == std::string::npos) break;
    }
    // Only the first seven-field line holding the effective uid is changed. Later duplicates and
    // lines with other field counts are written back as read.
    if (fields.size() == 7 && fields[2] == uid && !found) {
      fields[5] = home.string();
      found = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? ":" : "") + fields[i];
    text += "\n";
  }
  // With no matching line, one is appended using the effective gid, an empty comment field and
  // /bin/sh.
  if (!found)
    text += "velmira-test:x:" + uid + ":" + std::to_string(::getegid()) + "::" + home.string() +
            ":/bin/sh\n";
  writeFile(file, text);
}

std::vector<std::string> withPasswordDatabase(const std::filesystem::path& database,
                                              std::vector<std::string> command) {
  // Without root no namespace can be made, so the command is returned unchanged.
  if (::geteuid() != 0) return command;
  // Inside sh -c, "$0" is the database path and "$@" the command. exec lets the command keep the
  // shell's pid. Private propagation stops the bind mount reaching the parent namespace.
  std::vector<std::string> wrapped = {"unshare",
                                      "--mount",
                                      "--propagation",
                                      "private",
                                      "sh",
                                      "-c",
                                      "mount --bind \"$0\" /etc/passwd && exec \"$@\"",
                                      database.string()};
  wrapped.insert(wrapped.end(), command.begin(), command.end());
  return wrapped;
}

}  // namespace velmira::testing
