// File handle records: how the page names a location (a grant id and names below its root),
// and the item a record resolves to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

namespace FileKind {
inline constexpr std::string_view Directory = "directory";
inline constexpr std::string_view File = "file";
}  // namespace FileKind

inline constexpr std::size_t kMaximumPathNames = 128;

// A name is valid unless it is empty, "." or "..", or holds "/" or NUL.
bool validName(std::string_view name);

// The record the page keeps: exactly the keys "grant", "path", "kind" and "name".
nlohmann::json descriptor(const std::string& grant, const std::vector<std::string>& path,
                          std::string_view kind, const std::string& name);
// The record of `name` inside the folder at `parent`: path is parent + [name]. Built member by
// member: a listing makes one per entry, and the general constructors cost more than the
// folder's own reading.
nlohmann::json childDescriptor(const nlohmann::json& grant, const std::vector<std::string>& parent,
                               std::string_view kind, std::string name);

// What resolution reads from a record ("name" plays no part).
struct HandleRecord {
  std::string grant;
  std::vector<std::string> path;
  std::string kind;
};

// A record of the right shape: "grant" a string, "path" at most 128 valid names, "kind"
// "directory" or "file". None otherwise.
std::optional<HandleRecord> parseHandleRecord(const nlohmann::json& handle);

// The looser check some operations make before resolving: "grant" is a string.
bool hasStringGrant(const nlohmann::json& handle);

// The folder a grant names, with the identity it had when it was granted (a bookmark grant) or
// matched (an AGENTS.md grant).
struct GrantedFolder {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // An AGENTS.md grant's folder: its path is canonical, so it is opened without following a
  // link at any component.
  bool instructions = false;
};

// Where a record points: the grant's root (or a file grant's file), and the names below it.
struct ResolvedItem {
  std::filesystem::path location;
  std::vector<std::string> path;
  std::string kind;
  // Bookmark grants: the location itself, or for a file grant the folder that holds it; an
  // AGENTS.md grant: its folder. Every open starts there and must find that same folder.
  std::optional<GrantedFolder> granted;
};

}  // namespace velmira

namespace velmira {

// The folder with its links resolved and "." and ".." dropped (a missing tail as written);
// none when the file system refuses to say.
std::optional<std::filesystem::path> canonicalFolder(const std::filesystem::path& folder);

}  // namespace velmira
