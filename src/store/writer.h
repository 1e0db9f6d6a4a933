// One open save: a temporary file beside its target, committed by a rename.
#pragma once

#include <string>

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
  std::string key;        // folder device ":" folder inode ":" target name
  std::string grant;      // grant id of the handle the save was opened with
};

}  // namespace velmira
