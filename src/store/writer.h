// One open save: a temporary file beside its target, committed by a rename.
#pragma once

#include <optional>
#include <string>

#include "common/sha256.h"
#include "common/unique_fd.h"
#include "store/file_identity.h"

namespace velmira {

struct Writer {
  SharedFd directory;     // the folder holding the target, opened without following links
  std::string target;     // the target's name in that folder
  std::string temporary;  // ".velmira-write-" + the save token
  SharedFd output;        // the temporary, write-only
  SharedFd source;        // the target as opened when the save began
  bool cloned = false;
  FileIdentity identity;  // the target's identity when the save began
  // The target's content when the save began, where its identity alone cannot show a change:
  // whole-second time stamps, last changed in the second the save began (see openWriter).
  std::optional<Sha256Digest> content;
  std::string key;    // folder device ":" folder inode ":" target name
  std::string grant;  // grant id of the handle the save was opened with
};

}  // namespace velmira
