#include "store/desktop_files.h"

#include <fcntl.h>

#include <cerrno>

#include "common/base64.h"
#include "common/json.h"

namespace velmira {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
constexpr int kItemFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

int openFlags(std::string_view kind) {
  return kind == FileKind::Directory ? kDirectoryFlags : kItemFlags;
}

DesktopError refusal(std::string_view message = ShellMessage::Default) {
  return DesktopError(ErrorName::NotAllowedError, message);
}

}  // namespace

DesktopFiles::DesktopFiles(DesktopFilesServices services)
    : services_(services), defaults(services.defaults) {}

DesktopError DesktopFiles::failure() { return fileError(errno); }

namespace {

// The tables a call on a grant's lane resolves against: copied on the main thread when the call
// came, so that the lane never reads what the main thread changes.
thread_local const DesktopFiles::GrantTables* laneTables = nullptr;

}  // namespace

DesktopFiles::GrantTables DesktopFiles::grantTables() const {
  return {this, defaults.get(key), automaticInstructions};
}

DesktopFiles::UsingTables::UsingTables(const GrantTables& tables) : before_(laneTables) {
  laneTables = &tables;
}

DesktopFiles::UsingTables::~UsingTables() { laneTables = before_; }

const DesktopFiles::GrantTables* DesktopFiles::tablesInUse() const {
  return laneTables && laneTables->store == this ? laneTables : nullptr;
}

std::optional<AutomaticInstruction> DesktopFiles::automaticGrant(const std::string& grant) const {
  const auto* tables = tablesInUse();
  const auto& automatic = tables ? tables->automatic : automaticInstructions;
  const auto found = automatic.find(grant);
  if (found == automatic.end()) return std::nullopt;
  return found->second;
}

std::optional<nlohmann::json> DesktopFiles::grantRecord(const std::string& grant) const {
  const auto* tables = tablesInUse();
  const auto grants = tables ? tables->grants : defaults.get(key);
  const nlohmann::json* record =
      grants ? jsonMember<nlohmann::json::object_t>(*grants, grant) : nullptr;
  if (!record) return std::nullopt;
  return *record;
}

ResolvedItem DesktopFiles::resolve(const nlohmann::json& handle, bool writing) const {
  const auto record = parseHandleRecord(handle);
  if (!record) throw refusal();
  return resolveRecord(*record, writing);
}

ResolvedItem DesktopFiles::resolveRecord(const HandleRecord& handle, bool writing) const {
  // An AGENTS.md grant stands for that one file, and only while its folder is still itself.
  if (const auto automatic = automaticGrant(handle.grant);
      automatic && handle.path.empty() && handle.kind == FileKind::File) {
    const auto& match = *automatic;
    if (canonicalFolder(match.directory) != match.directory) throw refusal();
    return {match.directory,
            {"AGENTS.md"},
            std::string(FileKind::File),
            GrantedFolder{match.directory, match.device, match.inode, /*instructions=*/true}};
  }

  const auto record = grantRecord(handle.grant);
  if (!record) throw refusal(FileMessage::ChooseFirst);
  const std::string* bookmarkText = jsonMember<std::string>(*record, "bookmark");
  const std::string* kind = jsonMember<std::string>(*record, "kind");
  if (!bookmarkText || !kind) throw refusal(FileMessage::ChooseFirst);
  const auto bookmark = base64Decode(*bookmarkText);
  if (!bookmark) throw refusal(FileMessage::ChooseFirst);

  const std::string& recordKind = *kind;
  if (handle.path.empty() ? recordKind != handle.kind : recordKind != FileKind::Directory)
    throw refusal(FileMessage::ChooseFirst);
  if (writing) {
    if (jsonMember<bool>(*record, "writable") != true) throw refusal(FileMessage::ChooseFirst);
  }

  const auto resolved = services_.bookmarks.resolve(*bookmark);
  if (!resolved) throw DesktopError::failure("bookmark cannot be resolved");
  if (resolved->stale) throw refusal(FileMessage::SelectAgain);

  GrantedFolder granted{resolved->path, resolved->device, resolved->inode};
  if (recordKind != FileKind::File)
    return {resolved->path, handle.path, handle.kind, std::move(granted)};
  const std::string* fileName = jsonMember<std::string>(*record, "fileName");
  if (!fileName || !validName(*fileName)) throw refusal();
  return {resolved->path / *fileName, handle.path, handle.kind, std::move(granted)};
}

namespace {

// Opens `names` below `item` one at a time, relative to the folder before, never following a
// link; the last one with the flags of `kind`.
UniqueFd openBelow(UniqueFd item, const std::vector<std::string>& names, std::string_view kind) {
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    UniqueFd next(
        ::openat(item.get(), names[i].c_str(), openFlags(last ? kind : FileKind::Directory)));
    if (!next) throw DesktopFiles::failure();
    item = std::move(next);
  }
  if (kind == FileKind::File) DesktopFiles::regularInfo(item);
  return item;
}

}  // namespace

UniqueFd DesktopFiles::openItem(const std::filesystem::path& location,
                                const std::vector<std::string>& path, std::string_view kind) const {
  // The location's own last name is opened without following a link; folders above the
  // grant's root may be links. Below it, every name is opened relative to its parent.
  const auto rootKind = path.empty() ? kind : FileKind::Directory;
  UniqueFd root(::open(location.c_str(), openFlags(rootKind)));
  if (!root) throw failure();
  return openBelow(std::move(root), path, kind);
}

UniqueFd DesktopFiles::openFolderWithoutLinks(const std::filesystem::path& folder) {
  // Folders on the way are opened as paths only, so that they need no more than the search
  // permission a plain open of the whole path needs.
  constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC;
  if (!folder.is_absolute()) throw fileError(ENOENT);
  std::vector<std::string> names;
  for (const auto& name : folder.relative_path())
    if (!name.empty() && name != ".") names.push_back(name.string());
  UniqueFd item(::open("/", names.empty() ? kDirectoryFlags : kStepFlags));
  if (!item) throw failure();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const bool last = i + 1 == names.size();
    UniqueFd next(::openat(item.get(), names[i].c_str(), last ? kDirectoryFlags : kStepFlags));
    if (!next) throw failure();
    item = std::move(next);
  }
  return item;
}

UniqueFd DesktopFiles::openItem(const ResolvedItem& item, const std::vector<std::string>& path,
                                std::string_view kind) const {
  if (!item.granted) return openItem(item.location, path, kind);
  // The grant was checked at its path, but the path can be swapped since: the folder opened
  // must be the granted one, and everything after is relative to it.
  const GrantedFolder& granted = *item.granted;
  UniqueFd folder = granted.instructions ? openFolderWithoutLinks(granted.path)
                                         : UniqueFd(::open(granted.path.c_str(), kDirectoryFlags));
  if (!folder) throw failure();
  struct stat status {};
  if (::fstat(folder.get(), &status) != 0) throw failure();
  if (static_cast<std::uint64_t>(status.st_dev) != granted.device ||
      static_cast<std::uint64_t>(status.st_ino) != granted.inode)
    throw granted.instructions ? refusal() : refusal(FileMessage::SelectAgain);
  std::vector<std::string> names;
  if (item.location != granted.path) names.push_back(item.location.filename().string());
  names.insert(names.end(), path.begin(), path.end());
  return openBelow(std::move(folder), names, kind);
}

struct stat DesktopFiles::regularInfo(const UniqueFd& file) {
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) throw failure();
  if (!S_ISREG(status.st_mode))
    throw DesktopError(ErrorName::TypeMismatchError, FileMessage::RegularFileRequired);
  return status;
}

std::string DesktopFiles::mimeType(const std::string& name) const {
  const auto extension = std::filesystem::path(name).extension().string();
  if (extension.size() < 2) return {};
  return services_.mimeTypes.forExtension(extension.substr(1)).value_or("");
}

}  // namespace velmira
