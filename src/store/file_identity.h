// The identity of a regular file, and the version token the page compares as text.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

namespace velmira {

struct FileIdentity {
  std::uint64_t inode = 0;
  std::int32_t device = 0;
  std::int64_t size = 0;
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;
  std::int64_t changedSeconds = 0;
  std::int64_t changedNanos = 0;

  static FileIdentity of(const struct stat& status);

  // "device:inode:size:seconds:nanos:changedSeconds:changedNanos" in decimal. The device is
  // kept as a signed 32-bit number, as the token has always been written.
  std::string version() const;

  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

}  // namespace velmira
