#include "codex/project_listing.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "common/desktop_error.h"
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
  const auto found = entry.find("roots");
  if (found == entry.end() || !found->is_array()) return nullptr;
  for (const auto& root : *found) {
    if (!root.is_object()) return nullptr;
  }
  return &*found;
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
  if (!page.is_object()) broken();
  const auto data = page.find("data");
  if (data == page.end() || !data->is_array()) broken();
  for (const auto& entry : *data) {
    if (!entry.is_object()) broken();
    const auto id = entry.find("id");
    const auto name = entry.find("name");
    if (id == entry.end() || !id->is_string() || !isUuid(id->get_ref<const std::string&>())) {
      broken();
    }
    if (name == entry.end() || !name->is_string()) broken();
    const auto& nameText = name->get_ref<const std::string&>();
    if (nameText.empty() || graphemeCount(nameText) > maximumNameCharacters) broken();
    const auto& idText = id->get_ref<const std::string&>();
    if (!ids_.insert(idText).second || ids_.size() > maximumProjects) broken();

    const json* roots = rootsOf(entry);
    if (roots && isMissingChatGPTBacking(*roots, backing_)) continue;
    rows_.push_back({{"id", idText}, {"name", nameText}});
    auto& folders = roots_[idText];
    if (!roots) continue;
    for (const auto& root : *roots) {
      const auto path = root.find("path");
      if (path == root.end() || !path->is_string()) continue;
      if (auto folder = directoryURL(path->get<std::string>())) {
        folders.insert(std::move(*folder));
      }
    }
  }
  const auto cursor = page.find("nextCursor");
  if (cursor == page.end() || !cursor->is_string()) return std::nullopt;
  if (!cursors_.insert(cursor->get<std::string>()).second) broken();
  return cursor->get<std::string>();
}

bool ProjectListing::isMissingChatGPTBacking(const json& roots,
                                             const std::optional<std::string>& backing) {
  if (!backing || !roots.is_array() || roots.size() != 1 || !roots[0].is_object()) return false;
  const auto path = roots[0].find("path");
  if (path == roots[0].end() || !path->is_string()) return false;
  const auto& text = path->get_ref<const std::string&>();
  if (!text.starts_with('/')) return false;
  const fs::path folder = standardised(text);
  if (folder.parent_path().string() != standardised(*backing)) return false;
  if (!folder.filename().string().starts_with(kChatGPTProjectPrefix)) return false;
  struct stat info {};
  if (::stat(backing->c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  return ::lstat(folder.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace velmira
