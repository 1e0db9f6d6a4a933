// Copy-on-write clones of a file, for saves that only rewrite the bytes that changed.
#pragma once

#include <sys/types.h>

#include <string>

#include "common/unique_fd.h"

namespace velmira {

// Creates `name` in the folder `directory` as a copy-on-write clone of the open file `source`,
// with permission bits exactly `mode & 0777` (not narrowed by the umask), and answers the new
// file open for writing only, close-on-exec, at position 0. The name is created exclusively and
// never through a link.
//
// Answers an empty descriptor when no clone was made: the file system cannot clone, the name
// exists, or any step failed. A file this call created is removed again before it answers; an
// item that was already there is never touched.
UniqueFd cloneFileAt(int source, int directory, const std::string& name, mode_t mode);

}  // namespace velmira
