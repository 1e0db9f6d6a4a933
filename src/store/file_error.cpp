/*
 * Maps a captured error number to one of four page errors, each with its fixed message; any number
 * not listed, such as EIO or EEXIST, becomes the general operation error.
 */
#include "store/file_error.h"

#include <cerrno>

namespace velmira {

DesktopError fileError(int errorNumber) {
  switch (errorNumber) {
    case EPERM:
    case EACCES:
      return DesktopError(ErrorName::NotAllowedError, FileMessage::CannotAccess);
    case ENOENT:
      return DesktopError(ErrorName::NotFoundError, FileMessage::Missing);
    case ENOTDIR:
    case ELOOP:
      return DesktopError(ErrorName::TypeMismatchError, FileMessage::UnexpectedType);
    default:
      return DesktopError(ErrorName::OperationError, FileMessage::OperationFailed);
  }
}

}  // namespace velmira
