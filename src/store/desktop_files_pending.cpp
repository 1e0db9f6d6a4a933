// Operations routed by perform whose code is not in the store yet: saves and the manifest
// history cache. Until their own files replace these, each answers as an unknown operation
// does. Delete a function here when you add its real definition.
#include "store/desktop_files.h"

namespace velmira {
namespace {

[[noreturn]] void unsupported() {
  throw DesktopError(ErrorName::NotSupportedError, ShellMessage::Default);
}

}  // namespace

nlohmann::json DesktopFiles::releaseHistory(const nlohmann::json&) { unsupported(); }

nlohmann::json DesktopFiles::historyOperation(const std::string&, const nlohmann::json&,
                                              const ResolvedItem&) {
  unsupported();
}

}  // namespace velmira
