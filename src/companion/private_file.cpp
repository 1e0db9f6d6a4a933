/*
 * Hands the file and bytes to replaceFile, asking for permission bits 0600.
 */
#include "companion/private_file.h"

#include "common/small_file.h"

namespace velmira {

void writePrivateFileAtomically(const std::filesystem::path& file, std::string_view bytes) {
  replaceFile(file, bytes, 0600);
}

}  // namespace velmira
