// Starts that must not touch the real user's home (their locks, sockets and caches): the
// application names its home from the password database, so a test hands it a database of
// its own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmira::testing {

// Writes to `file` a copy of /etc/passwd in which the effective user's home is `home` (a line
// of its own when the database names no such user).
void writePasswordDatabaseNaming(const std::filesystem::path& home,
                                 const std::filesystem::path& file);

// `command` run where /etc/passwd is `database`: in a mount namespace of its own, which only
// root may make (others get `command` as it is). The same process: its pid is the command's.
std::vector<std::string> withPasswordDatabase(const std::filesystem::path& database,
                                              std::vector<std::string> command);

}  // namespace velmira::testing
