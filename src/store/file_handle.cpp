#include "store/file_handle.h"

#include "common/json.h"
#include "common/paths.h"

namespace velmira {

bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

nlohmann::json descriptor(const std::string& grant, const std::vector<std::string>& path,
                          std::string_view kind, const std::string& name) {
  return nlohmann::json::object(
      {{"grant", grant}, {"path", path}, {"kind", std::string(kind)}, {"name", name}});
}

bool hasStringGrant(const nlohmann::json& handle) {
  return jsonMember<std::string>(handle, "grant") != nullptr;
}

std::optional<HandleRecord> parseHandleRecord(const nlohmann::json& handle) {
  const std::string* grant = jsonMember<std::string>(handle, "grant");
  const nlohmann::json* path = jsonMember<nlohmann::json::array_t>(handle, "path");
  const std::string* kind = jsonMember<std::string>(handle, "kind");
  if (!grant || !path || path->size() > kMaximumPathNames || !kind) return std::nullopt;
  HandleRecord record;
  record.kind = *kind;
  if (record.kind != FileKind::Directory && record.kind != FileKind::File) return std::nullopt;
  record.path.reserve(path->size());
  for (const auto& name : *path) {
    if (!name.is_string()) return std::nullopt;
    const auto& text = name.get_ref<const std::string&>();
    if (!validName(text)) return std::nullopt;
    record.path.push_back(text);
  }
  record.grant = *grant;
  return record;
}

}  // namespace velmira

namespace velmira {

std::optional<std::filesystem::path> canonicalFolder(const std::filesystem::path& folder) {
  try {
    return canonicalisePath(folder);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace velmira
