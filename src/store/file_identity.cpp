#include "store/file_identity.h"

namespace velmira {

FileIdentity FileIdentity::of(const struct stat& status) {
  FileIdentity identity;
  identity.inode = static_cast<std::uint64_t>(status.st_ino);
  // dev_t is 64 bits wide here; ordinary device numbers fit the token's 32 bits, and the
  // wrap to a negative number matches how a 32-bit dev_t reads.
  identity.device = static_cast<std::int32_t>(static_cast<std::uint32_t>(status.st_dev));
  identity.size = static_cast<std::int64_t>(status.st_size);
  identity.seconds = static_cast<std::int64_t>(status.st_mtim.tv_sec);
  identity.nanos = static_cast<std::int64_t>(status.st_mtim.tv_nsec);
  identity.changedSeconds = static_cast<std::int64_t>(status.st_ctim.tv_sec);
  identity.changedNanos = static_cast<std::int64_t>(status.st_ctim.tv_nsec);
  return identity;
}

std::string FileIdentity::version() const {
  std::string token;
  token.reserve(64);
  token += std::to_string(device);
  for (const auto& part :
       {std::to_string(inode), std::to_string(size), std::to_string(seconds), std::to_string(nanos),
        std::to_string(changedSeconds), std::to_string(changedNanos)}) {
    token += ':';
    token += part;
  }
  return token;
}

}  // namespace velmira
