/*
 * Builds and reads the JSON records the page keeps for a location, and checks the names inside
 * them. descriptor and childDescriptor write a record through record and names, and
 * parseHandleRecord reads one back into a HandleRecord, refusing any shape it would not accept.
 * The writers and the reader therefore agree on one record form. validName is the single rule for
 * every path name, and canonicalFolder turns a path-resolution exception into an empty answer.
 */
#include "store/file_handle.h"

#include "common/json.h"
#include "common/paths.h"

namespace velmira {

bool validName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

namespace {

// The members in their sorted order, each placed at the end of the map without a search.
nlohmann::json record(nlohmann::json grant, nlohmann::json path, std::string_view kind,
                      std::string name) {
  nlohmann::json value(nlohmann::json::value_t::object);
  // The keys are appended already in sorted order (grant, kind, name, path), so each end hint is
  // the right place and the map never searches.
  auto& members = *value.get_ptr<nlohmann::json::object_t*>();
  members.emplace_hint(members.end(), "grant", std::move(grant));
  members.emplace_hint(members.end(), "kind", kind);
  members.emplace_hint(members.end(), "name", std::move(name));
  members.emplace_hint(members.end(), "path", std::move(path));
  return value;
}

nlohmann::json names(const std::vector<std::string>& path, const std::string* last) {
  nlohmann::json value(nlohmann::json::value_t::array);
  auto& items = *value.get_ptr<nlohmann::json::array_t*>();
  items.reserve(path.size() + (last ? 1 : 0));
  for (const auto& name : path) items.emplace_back(name);
  if (last) items.emplace_back(*last);
  return value;
}

}  // namespace

nlohmann::json descriptor(const std::string& grant, const std::vector<std::string>& path,
                          std::string_view kind, const std::string& name) {
  return record(grant, names(path, nullptr), kind, name);
}

nlohmann::json childDescriptor(const nlohmann::json& grant, const std::vector<std::string>& parent,
                               std::string_view kind, std::string name) {
  // The path is built first because it copies `name`; moving `name` into the record before this
  // would leave a moved-from string in the path.
  auto path = names(parent, &name);
  return record(grant, std::move(path), kind, std::move(name));
}

bool hasStringGrant(const nlohmann::json& handle) {
  return jsonMember<std::string>(handle, "grant") != nullptr;
}

std::optional<HandleRecord> parseHandleRecord(const nlohmann::json& handle) {
  const std::string* grant = jsonMember<std::string>(handle, "grant");
  const nlohmann::json* path = jsonMember<nlohmann::json::array_t>(handle, "path");
  const std::string* kind = jsonMember<std::string>(handle, "kind");
  // The length is checked before any name is copied, so a record of 129 or more names costs no
  // allocation.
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
