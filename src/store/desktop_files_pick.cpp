// Location picking: the one way a folder (or a project's AGENTS.md) becomes reachable.
#include <system_error>

#include "common/base64.h"
#include "common/uuid.h"
#include "store/desktop_files.h"

namespace velmira {
namespace {

// Clears the flag on every way out, the coroutine's destruction included.
struct PickerScope {
  // The bound flag lives in DesktopFiles, so the scope must not outlive it.
  bool& open;
  explicit PickerScope(bool& flag) : open(flag) { open = true; }
  ~PickerScope() { open = false; }
};

}  // namespace

// pick expects [kind, writable, start], in that order. Any malformed list, or a picker already
// open, gets one bare NotAllowedError. The grant is only written to defaults after the picked item
// has been resolved, checked, opened and bookmarked.
Task<nlohmann::json> DesktopFiles::pick(nlohmann::json arguments, Window& window) {
  const auto refused = DesktopError(ErrorName::NotAllowedError);
  if (pickerOpen) throw refused;
  if (!arguments.is_array() || arguments.empty() || !arguments[0].is_string()) throw refused;
  const std::string kind = arguments[0].get<std::string>();
  if (kind != FileKind::Directory && kind != FileKind::File) throw refused;
  if (arguments.size() != 3 || !arguments[1].is_boolean()) throw refused;
  const bool writable = arguments[1].get<bool>();

  // The scope is taken only after validation, so a refused call never touches the flag. It stays
  // set across the co_await below.
  PickerScope scope(pickerOpen);
  OpenPanelOptions options;
  options.canChooseDirectories = kind == FileKind::Directory;
  options.canChooseFiles = kind == FileKind::File;
  // New folders may be made in the panel only when picking a writable folder.
  options.canCreateDirectories = kind == FileKind::Directory && writable;
  options.resolvesAliases = false;
  if (kind == FileKind::File)
    options.allowedContentTypes.push_back(
        services_.mimeTypes.forExtension("md").value_or("text/plain"));
  try {
    // The start location is used only when it resolves to a grant root, meaning its path is empty.
    const auto start = resolve(arguments[2], false);
    if (start.path.empty()) options.directory = start.location;
  } catch (const DesktopError&) {
    // A start location that no longer resolves is only a hint; the platform chooses.
  }

  // The callback holds its own copy of chosen, and resume hands the result to the co_await.
  OneShot<std::optional<std::filesystem::path>> chosen;
  services_.openPanel.beginSheet(window, options,
                                 [chosen](std::optional<std::filesystem::path> url) mutable {
                                   chosen.resume(std::move(url));
                                 });
  const auto url = co_await chosen;
  // A cancelled panel or an empty path ends as AbortError.
  if (!url || url->empty())
    throw DesktopError(ErrorName::AbortError, FileMessage::SelectionCancelled);

  const auto target = canonicalFolder(*url);
  if (!target) throw DesktopError::failure("picked folder cannot be resolved");
  const std::string name = target->filename().string();
  // A file pick must be named exactly AGENTS.md.
  if (kind == FileKind::File && name != "AGENTS.md")
    throw DesktopError(ErrorName::TypeMismatchError, FileMessage::SelectAgentsFile);
  // This runs before a grant id is made or stored, so if it throws, defaults stay unchanged.
  openItem(*target, {}, kind);

  // Each pick gets a new random id, even for a folder already granted.
  const std::string grant = Uuid::random().string();
  // For a file pick the bookmark is of its parent folder, while fileName keeps AGENTS.md.
  const auto bookmark =
      services_.bookmarks.create(kind == FileKind::File ? target->parent_path() : *target);
  if (!bookmark) throw DesktopError::failure("picked folder cannot be bookmarked");

  auto grants = defaults.get(key).value_or(nlohmann::json::object());
  // A stored value that is not an object is replaced, dropping whatever it held.
  if (!grants.is_object()) grants = nlohmann::json::object();
  grants[grant] = nlohmann::json::object({{"bookmark", base64Encode(*bookmark)},
                                          {"kind", kind},
                                          {"writable", writable},
                                          {"fileName", name}});
  try {
    defaults.set(key, grants);
  } catch (const std::system_error& error) {
    // A handle whose grant is not on disk would be gone after the next start without a word.
    throw DesktopError::failure(std::string("grant could not be stored: ") + error.what());
  }
  // The descriptor's path is empty: the picked item is the grant's root.
  co_return descriptor(grant, {}, kind, name);
}

}  // namespace velmira
