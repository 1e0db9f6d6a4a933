// The file store's mapping of system error numbers to the four errors the page knows.
#pragma once

#include <string_view>

#include "common/desktop_error.h"

namespace velmira {

namespace FileMessage {
inline constexpr std::string_view CannotAccess = "The selected item cannot be accessed.";
inline constexpr std::string_view Missing = "The selected item is missing.";
inline constexpr std::string_view UnexpectedType = "The selected item has an unexpected type.";
inline constexpr std::string_view OperationFailed = "The file operation could not be completed.";
inline constexpr std::string_view RegularFileRequired = "A regular file is required.";
inline constexpr std::string_view ChooseFirst = "Choose this location in Velmira first.";
inline constexpr std::string_view SelectAgain = "Select this location again.";
inline constexpr std::string_view ChangedWhileRead = "The file changed while it was being read.";
inline constexpr std::string_view SelectionCancelled = "Selection cancelled.";
inline constexpr std::string_view SelectAgentsFile = "Select the project\u2019s AGENTS.md file.";
}  // namespace FileMessage

// EPERM/EACCES, ENOENT, ENOTDIR/ELOOP, anything else. Callers capture errno before any other
// call (a close) can change it.
DesktopError fileError(int errorNumber);

}  // namespace velmira
