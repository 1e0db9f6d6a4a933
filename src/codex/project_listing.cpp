#include "codex/project_listing.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/desktop_error.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/project_errors.h"
#include "common/text.h"
#include "common/uuid.h"

namespace velmira {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kChatGPTProjectPrefix = "g-p-";

[[noreturn]] void broken() { throw DesktopError(ErrorName::DataError, ProjectsMessage::Failed); }

// "roots" as an array of objects; anything else (including one non-object element) is none.
const json* rootsOf(const json& entry) {
  const json* found = jsonMember<json::array_t>(entry, "roots");
  if (!found) return nullptr;
  for (const auto& root : *found) {
    if (!root.is_object()) return nullptr;
  }
  return found;
}

std::string standardised(const std::string& path) {
  std::string text = fs::path(path).lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace

ProjectListing::ProjectListing(std::optional<std::string> chatGPTBackingDirectory)
    : backing_(std::move(chatGPTBackingDirectory)) {}

std::optional<std::string> ProjectListing::add(const json& page) {
  const json* data = jsonMember<json::array_t>(page, "data");
  if (!data) broken();
  for (const auto& entry : *data) {
    if (!entry.is_object()) broken();
    const std::string* id = jsonMember<std::string>(entry, "id");
    const std::string* name = jsonMember<std::string>(entry, "name");
    if (!id || !isUuid(*id) || !name) broken();
    const std::string& nameText = *name;
    if (nameText.empty() || graphemeCount(nameText) > maximumNameCharacters) broken();
    const std::string& idText = *id;
    if (!ids_.insert(idText).second || ids_.size() > maximumProjects) broken();

    const json* roots = rootsOf(entry);
    if (roots && isMissingChatGPTBacking(*roots, backing_)) continue;
    rows_.push_back({{"id", idText}, {"name", nameText}});
    auto& folders = roots_[idText];
    if (!roots) continue;
    for (const auto& root : *roots) {
      const std::string* path = jsonMember<std::string>(root, "path");
      if (!path) continue;
      if (auto folder = directoryURL(*path)) {
        folders.insert(std::move(*folder));
      }
    }
  }
  const std::string* cursor = jsonMember<std::string>(page, "nextCursor");
  if (!cursor) return std::nullopt;
  if (!cursors_.insert(*cursor).second) broken();
  return *cursor;
}

bool ProjectListing::isMissingChatGPTBacking(const json& roots,
                                             const std::optional<std::string>& backing) {
  if (!backing || !roots.is_array() || roots.size() != 1) return false;
  const std::string* path = jsonMember<std::string>(roots[0], "path");
  if (!path) return false;
  const std::string& text = *path;
  if (!text.starts_with('/')) return false;
  const fs::path folder = standardised(text);
  if (folder.parent_path().string() != standardised(*backing)) return false;
  if (!folder.filename().string().starts_with(kChatGPTProjectPrefix)) return false;
  struct stat info {};
  if (::stat(backing->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return ::lstat(folder.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace velmira
