#include "store/desktop_files.h"

#include <fcntl.h>

#include <cerrno>

#include "common/base64.h"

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

std::optional<nlohmann::json> DesktopFiles::grantRecord(const std::string& grant) const {
  const auto grants = defaults.get(key);
  if (!grants || !grants->is_object()) return std::nullopt;
  const auto record = grants->find(grant);
  if (record == grants->end() || !record->is_object()) return std::nullopt;
  return *record;
}

ResolvedItem DesktopFiles::resolve(const nlohmann::json& handle, bool writing) const {
  const auto record = parseHandleRecord(handle);
  if (!record) throw refusal();
  return resolveRecord(*record, writing);
}

ResolvedItem DesktopFiles::resolveGrant(const std::string& grant, bool writing) const {
  if (automaticInstructions.contains(grant))
    return resolveRecord({grant, {}, std::string(FileKind::File)}, writing);
  const auto stored = grantRecord(grant);
  const auto kind = stored ? stored->find("kind") : nlohmann::json::const_iterator{};
  if (!stored || kind == stored->end() || !kind->is_string())
    throw refusal(FileMessage::ChooseFirst);
  return resolveRecord({grant, {}, kind->get<std::string>()}, writing);
}

ResolvedItem DesktopFiles::resolveRecord(const HandleRecord& handle, bool writing) const {
  // An AGENTS.md grant stands for that one file, and only while its folder is still itself.
  if (const auto automatic = automaticInstructions.find(handle.grant);
      automatic != automaticInstructions.end() && handle.path.empty() &&
      handle.kind == FileKind::File) {
    const auto& directory = automatic->second.directory;
    if (canonicalFolder(directory) != directory) throw refusal();
    return {directory, {"AGENTS.md"}, std::string(FileKind::File)};
  }

  const auto record = grantRecord(handle.grant);
  if (!record) throw refusal(FileMessage::ChooseFirst);
  const auto bookmarkText = record->find("bookmark");
  const auto kind = record->find("kind");
  if (bookmarkText == record->end() || !bookmarkText->is_string() || kind == record->end() ||
      !kind->is_string())
    throw refusal(FileMessage::ChooseFirst);
  const auto bookmark = base64Decode(bookmarkText->get_ref<const std::string&>());
  if (!bookmark) throw refusal(FileMessage::ChooseFirst);

  const auto& recordKind = kind->get_ref<const std::string&>();
  if (handle.path.empty() ? recordKind != handle.kind : recordKind != FileKind::Directory)
    throw refusal(FileMessage::ChooseFirst);
  if (writing) {
    const auto writable = record->find("writable");
    if (writable == record->end() || !writable->is_boolean() || !writable->get<bool>())
      throw refusal(FileMessage::ChooseFirst);
  }

  const auto resolved = services_.bookmarks.resolve(*bookmark);
  if (!resolved) throw DesktopError();
  if (resolved->stale) throw refusal(FileMessage::SelectAgain);

  if (recordKind != FileKind::File) return {resolved->path, handle.path, handle.kind};
  const auto fileName = record->find("fileName");
  if (fileName == record->end() || !fileName->is_string() ||
      !validName(fileName->get_ref<const std::string&>()))
    throw refusal();
  return {resolved->path / fileName->get<std::string>(), handle.path, handle.kind};
}

UniqueFd DesktopFiles::openItem(const std::filesystem::path& location,
                                const std::vector<std::string>& path, std::string_view kind) const {
  // The location's own last name is opened without following a link; folders above the
  // grant's root may be links. Below it, every name is opened relative to its parent.
  const auto rootKind = path.empty() ? kind : FileKind::Directory;
  UniqueFd item(::open(location.c_str(), openFlags(rootKind)));
  if (!item) throw failure();
  for (std::size_t i = 0; i < path.size(); ++i) {
    const bool last = i + 1 == path.size();
    UniqueFd next(
        ::openat(item.get(), path[i].c_str(), openFlags(last ? kind : FileKind::Directory)));
    if (!next) throw failure();
    item = std::move(next);
  }
  if (kind == FileKind::File) regularInfo(item);
  return item;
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
