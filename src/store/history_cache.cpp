#include "store/history_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>
#include <utility>

#include "common/app_identity.h"
#include "common/json.h"
#include "common/large_string.h"
#include "common/paths.h"
#include "common/sha256.h"
#include "common/small_file.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "store/desktop_files.h"
#include "store/desktop_history.h"
#include "store/desktop_history_buffer.h"
#include "store/file_error.h"

namespace velmira {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

DesktopError refusal(std::string_view name) { return DesktopError(name, ShellMessage::Default); }

std::int64_t signedSize(std::size_t n) { return static_cast<std::int64_t>(n); }

// Reads the whole file from its start; it must hold exactly `size` bytes. `room(got)` answers
// where byte `got` goes and how many bytes may follow it there.
template <typename Room>
void readWholeFile(int fd, std::size_t size, Room&& room) {
  std::size_t got = 0;
  while (got < size) {
    const auto [at, length] = room(got);
    const std::size_t n = readAt(fd, at, length, got);
    got += n;
    if (n < length) break;
  }
  char more;
  if (got != size || readAt(fd, &more, 1, got) != 0) throw refusal(ErrorName::NotReadableError);
}

HistoryBuffer readWhole(int fd, std::int64_t size) {
  const auto n = static_cast<std::size_t>(size);
  HistoryBuffer bytes(n);
  readWholeFile(fd, n, [&](std::size_t got) { return std::pair(bytes.data() + got, n - got); });
  bytes.setSize(n);
  return bytes;
}

// The same into a string, whose buffer then becomes the index's text. A string cannot be
// lengthened without writing its new bytes, so it grows a huge page at a time, each filled
// with zeros while the kernel's own zeroing of the page still sits in the cache.
std::string readWholeString(int fd, std::int64_t size) {
  constexpr std::size_t kStep = 2u << 20;
  const auto n = static_cast<std::size_t>(size);
  std::string bytes;
  reserveLargeString(bytes, n);
  readWholeFile(fd, n, [&](std::size_t got) {
    if (bytes.size() == got) bytes.resize(std::min(n, got + kStep));
    return std::pair(bytes.data() + got, bytes.size() - got);
  });
  return bytes;
}

// Exactly `count` bytes at `offset`.
std::string readRange(int fd, std::int64_t offset, std::int64_t count) {
  std::string bytes(static_cast<std::size_t>(count), '\0');
  if (readAt(fd, bytes.data(), bytes.size(), static_cast<std::uint64_t>(offset)) != bytes.size())
    throw refusal(ErrorName::NotReadableError);
  return bytes;
}

bool isManifest(const ResolvedItem& item) {
  return item.kind == FileKind::File && item.path.size() == 1 &&
         item.path[0] == HistoryCacheNames::Manifest;
}

struct KeptRowsRequest {
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::int64_t count = 0;
  std::set<std::int64_t> removed;
};

KeptRowsRequest parseKeptRows(const json& request, std::int64_t size) {
  const auto offset = jsonMember<std::int64_t>(request, "offset");
  const auto length = jsonMember<std::int64_t>(request, "length");
  const auto count = jsonMember<std::int64_t>(request, "count");
  const auto* removedList = jsonMember<json::array_t>(request, "removed");
  if (!offset || !length || !count || !removedList) throw refusal(ErrorName::DataError);
  KeptRowsRequest parsed{*offset, *length, *count, {}};
  for (const json& row : *removedList) {
    const auto r = jsonInteger(row);
    if (!r) throw refusal(ErrorName::DataError);
    parsed.removed.insert(*r);
  }
  const bool inside = parsed.offset >= 0 && parsed.length >= 3 && parsed.length <= size &&
                      parsed.offset <= size - parsed.length;
  const bool rows = parsed.count > 0 && parsed.count <= parsed.length && !parsed.removed.empty() &&
                    *parsed.removed.begin() >= 0 && *parsed.removed.rbegin() < parsed.count;
  if (!inside || !rows) throw refusal(ErrorName::DataError);
  return parsed;
}

json rangesValue(const std::map<std::string, DesktopHistory::Range>& ranges) {
  json out = json::object();
  for (const auto& [name, range] : ranges) out[name] = json::array({range[0], range[1], range[2]});
  return out;
}

// What the background part of a full index hands back.
struct FullIndex {
  std::string text;
  std::string marker;
  std::map<std::string, DesktopHistory::Range> ranges;
};

// The payload `name` in the cache folder `directory` (its path `folder`), opened for appending
// by the small-file layer; its failures read as the file store's.
UniqueFd openPayloadForAppending(int directory, const std::string& name, const fs::path& folder) {
  std::optional<UniqueFd> writer;
  try {
    writer = openForAppending(directory, name, folder / name);
  } catch (const FileStepError& error) {
    if (error.step() == FileStep::examine && error.code().value() == EINVAL)
      throw DesktopError(ErrorName::TypeMismatchError, FileMessage::RegularFileRequired);
    throw fileError(error.code().value());
  }
  if (!writer) throw fileError(ENOENT);
  return std::move(*writer);
}

}  // namespace

// The cache's steps that need the store's tables and resolution.
struct HistoryCache {
  // A manifest that passed the checks, open.
  struct Manifest {
    std::string grant;
    SharedFd file;
    FileIdentity identity;
  };

  // Steps 4 to 7 of the manifest checks (open, version, nanoseconds, size threshold). Answers
  // none for a manifest below the threshold when `threshold` is set.
  static std::optional<Manifest> openManifest(const DesktopFiles& files, const json& arguments,
                                              const ResolvedItem& item, bool threshold) {
    auto file = std::make_shared<UniqueFd>(files.openItem(item, item.path, FileKind::File));
    const FileIdentity identity = FileIdentity::of(DesktopFiles::regularInfo(*file));
    if (identity.version() != arguments[1].get<std::string>())
      throw refusal(ErrorName::NotReadableError);
    if (identity.nanos == 0 || identity.changedNanos == 0)
      throw refusal(ErrorName::NotReadableError);
    if (threshold && identity.size < kHistoryIndexThreshold) return std::nullopt;
    return Manifest{*jsonMember<std::string>(arguments[0], "grant"), std::move(file), identity};
  }

  static fs::path cacheFolder(const DesktopFiles& files, const std::string& grant) {
    const fs::path root = xdgCacheHome() / files.services_.bundle.identifier().value_or(
                                               std::string(HistoryCacheNames::IsolatedFolder));
    return DesktopHistory::cacheDirectory(root, grant);
  }

  // After a background step: the manifest is still the file that was checked, through the open
  // handle and through its path. On the grant's lane, against the tables of `tables`.
  static void recheck(DesktopFiles& files, const DesktopFiles::GrantTables& tables,
                      const json& arguments, const Manifest& manifest) {
    const DesktopFiles::UsingTables using_(tables);
    if (FileIdentity::of(DesktopFiles::regularInfo(*manifest.file)) != manifest.identity)
      throw refusal(ErrorName::NotReadableError);
    const json version = files.perform("file-version", json::array({arguments[0]}));
    if (!version.is_string() || version.get<std::string>() != arguments[1].get<std::string>())
      throw refusal(ErrorName::NotReadableError);
  }
  static Task<void> recheckOnLane(DesktopFiles& files, json arguments, Manifest manifest) {
    auto step = onSerial(files.services_.queue, manifest.grant,
                         [&files, tables = files.grantTables(), arguments = std::move(arguments),
                          manifest = std::move(manifest)]() mutable {
                           recheck(files, tables, arguments, manifest);
                           manifest = Manifest{};
                         });
    co_await step;
  }

  // The manifest checked and opened on the grant's lane (none below the threshold when
  // `threshold` is set).
  static Task<std::optional<Manifest>> openOnLane(DesktopFiles& files, json arguments,
                                                  bool threshold) {
    auto step = onSerial(files.services_.queue, DesktopFiles::laneOf(arguments[0]),
                         [&files, tables = files.grantTables(), arguments, threshold] {
                           const DesktopFiles::UsingTables using_(tables);
                           const ResolvedItem item = files.resolve(arguments[0], false);
                           if (!isManifest(item)) throw refusal(ErrorName::NotAllowedError);
                           return openManifest(files, arguments, item, threshold);
                         });
    co_return co_await step;
  }

  static Task<json> fullIndex(DesktopFiles& files, json arguments, Manifest manifest) {
    const fs::path folder = cacheFolder(files, manifest.grant);
    const std::string baseId = Uuid::random().string();
    const std::string token = Uuid::random().string();
    const fs::path payloadFile = folder / baseId;
    // Named awaitables: GCC 12 mishandles temporaries with non-trivial captures in co_await.
    auto scan = onSerial(files.services_.queue, manifest.grant,
                         [file = manifest.file, size = manifest.identity.size, payloadFile] {
                           std::string bytes = readWholeString(file->get(), size);
                           // The moved strings go to the payload file as the scan meets them: the
                           // text is written over them in the same buffer.
                           const UniqueFd out = createPrivateFile(payloadFile);
                           try {
                             DesktopHistory::Index scanned = DesktopHistory::indexInPlace(
                                 std::move(bytes),
                                 [&](std::string_view piece) { writeAll(out.get(), piece); });
                             return FullIndex{std::move(scanned.text), std::move(scanned.marker),
                                              std::move(scanned.ranges)};
                           } catch (...) {
                             ::unlink(payloadFile.c_str());
                             throw;
                           }
                         });
    // The payload is written before the index answers: groups of another index must leave it.
    files.scanningPayloads.insert(baseId);
    std::optional<FullIndex> scanned;
    try {
      scanned.emplace(co_await scan);
    } catch (...) {
      files.scanningPayloads.erase(baseId);
      throw;
    }
    files.scanningPayloads.erase(baseId);
    FullIndex& index = *scanned;
    UniqueFd reader;
    std::exception_ptr failed;
    try {
      co_await recheckOnLane(files, arguments, std::move(manifest));
      reader = files.openItem(payloadFile, {}, FileKind::File);
    } catch (...) {
      failed = std::current_exception();
    }
    if (failed) {
      std::error_code ignored;
      fs::remove(payloadFile, ignored);
      std::rethrow_exception(failed);
    }
    files.historyReaders[token] = std::make_shared<UniqueFd>(std::move(reader));
    files.pendingIndexes[token] = baseId;
    json reply = json::object();
    reply["text"] = std::move(index.text);
    reply["marker"] = std::move(index.marker);
    reply["ranges"] = rangesValue(index.ranges);
    reply["baseId"] = baseId;
    reply["token"] = token;
    co_return reply;
  }

  static Task<json> rangesIndex(DesktopFiles& files, json arguments, Manifest manifest) {
    auto scan = onSerial(files.services_.queue, manifest.grant,
                         [file = manifest.file, size = manifest.identity.size] {
                           const HistoryBuffer bytes = readWhole(file->get(), size);
                           return DesktopHistory::index(bytes.view(), true).ranges;
                         });
    auto ranges = co_await scan;
    co_await recheckOnLane(files, arguments, std::move(manifest));
    co_return rangesValue(ranges);
  }

  static Task<json> keptRows(DesktopFiles& files, json arguments, Manifest manifest) {
    KeptRowsRequest request = parseKeptRows(arguments[2], manifest.identity.size);
    auto read = onSerial(
        files.services_.queue, manifest.grant,
        [file = manifest.file, request = std::move(request)] {
          const std::string array = readRange(file->get(), request.offset, request.length);
          return DesktopHistory::keptRows(array, request.offset, request.count, request.removed);
        });
    auto runs = co_await read;
    co_await recheckOnLane(files, arguments, std::move(manifest));
    json reply = json::array();
    for (const auto& run : runs) reply.push_back(json::array({run[0], run[1]}));
    co_return reply;
  }

  static json groups(DesktopFiles& files, const json& arguments, const fs::path& folder) {
    if (arguments.size() != 4 || !arguments[2].is_string() || !arguments[3].is_array())
      throw refusal(ErrorName::InvalidStateError);
    for (const json& group : arguments[3])
      if (!group.is_string()) throw refusal(ErrorName::InvalidStateError);
    const std::string token = arguments[2].get<std::string>();
    const auto pending = files.pendingIndexes.find(token);
    if (pending == files.pendingIndexes.end()) throw refusal(ErrorName::InvalidStateError);
    const std::string baseId = pending->second;
    files.pendingIndexes.erase(pending);
    const auto reader = files.historyReaders.find(token);
    if (reader == files.historyReaders.end()) throw refusal(ErrorName::InvalidStateError);

    const UniqueFd directory = files.openItem(folder, {}, FileKind::Directory);
    // Through the layer: a FIFO put at the payload's name cannot hold the main thread.
    const UniqueFd writer = openPayloadForAppending(directory.get(), baseId, folder);
    if (identityOf(writer) != identityOf(*reader->second))
      throw refusal(ErrorName::NotReadableError);

    const off_t end = ::lseek(writer.get(), 0, SEEK_END);
    if (end < 0) throwErrno("lseek payload");
    json ranges = json::array();
    std::int64_t offset = end;
    for (const json& group : arguments[3]) {
      const auto& bytes = group.get_ref<const std::string&>();
      ranges.push_back(json::array({offset, signedSize(bytes.size())}));
      writeAll(writer.get(), bytes);
      offset += signedSize(bytes.size());
    }
    const FileIdentity sealed = identityOf(*reader->second);
    files.sealedHistory[token] = sealed;

    // Payload files of earlier indexes go, unless their token still waits for its groups or
    // their index is still being written.
    std::set<std::string> keep = files.scanningPayloads;
    keep.insert(baseId);
    for (const auto& [pendingToken, pendingBase] : files.pendingIndexes) keep.insert(pendingBase);
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (keep.count(entry.path().filename().string())) continue;
      std::error_code ignored;
      fs::remove(entry.path(), ignored);
    }
    return json{{"ranges", std::move(ranges)}, {"seal", sealed.version()}};
  }

  static json open(DesktopFiles& files, const json& arguments, const fs::path& folder) {
    const std::string token = Uuid::random().string();
    if (arguments.size() != 4 || !arguments[2].is_string() || !arguments[3].is_string() ||
        !Uuid::parse(arguments[2].get<std::string>()))
      throw refusal(ErrorName::NotAllowedError);
    UniqueFd payload;
    try {
      payload = files.openItem(folder / arguments[2].get<std::string>(), {}, FileKind::File);
    } catch (const DesktopError&) {
      return nullptr;
    }
    const FileIdentity identity = FileIdentity::of(DesktopFiles::regularInfo(payload));
    if (identity.version() != arguments[3].get<std::string>()) return nullptr;
    files.historyReaders[token] = std::make_shared<UniqueFd>(std::move(payload));
    files.sealedHistory[token] = identity;
    return token;
  }

  static json purge(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
    return nullptr;
  }

  static FileIdentity identityOf(const UniqueFd& file) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) throw DesktopFiles::failure();
    return FileIdentity::of(status);
  }
};

fs::path DesktopHistory::cacheDirectory(const fs::path& cacheRoot, std::string_view grant) {
  // The user's caches folder may be reached through a link of the user's own; from there on,
  // every folder is this application's and private.
  try {
    // A folder whose mode was changed (a restore from a backup) gets 0700 back; the refusals'
    // errors become the file store's, which the page shows.
    const PrivateFolderOptions made{.create = true, .createParents = true};
    const fs::path index =
        repairPrivateFolder(canonicalisePath(cacheRoot) / HistoryCacheNames::IndexFolder, made);
    return repairPrivateFolder(index / sha256Hex(sha256(grant)), made);
  } catch (const std::system_error& error) {
    throw fileError(error.code().value());
  }
}

Task<json> DesktopFiles::indexManifest(json arguments) {
  const bool shaped =
      arguments.is_array() && (arguments.size() == 2 || arguments.size() == 3) &&
      hasStringGrant(arguments[0]) && arguments[1].is_string() &&
      (arguments.size() == 2 || arguments[2] == "ranges" || arguments[2].is_object());
  if (!shaped) throw refusal(ErrorName::NotAllowedError);
  auto manifest = co_await HistoryCache::openOnLane(*this, arguments, true);
  if (!manifest) co_return nullptr;
  if (arguments.size() == 2)
    co_return co_await HistoryCache::fullIndex(*this, std::move(arguments), std::move(*manifest));
  if (arguments[2].is_string())
    co_return co_await HistoryCache::rangesIndex(*this, std::move(arguments), std::move(*manifest));
  co_return co_await HistoryCache::keptRows(*this, std::move(arguments), std::move(*manifest));
}

nlohmann::json DesktopFiles::historyOperation(const std::string& operation,
                                              const nlohmann::json& arguments,
                                              const ResolvedItem& item) {
  if (!isManifest(item) || !hasStringGrant(arguments[0]) || arguments.size() < 2 ||
      !arguments[1].is_string())
    throw refusal(ErrorName::NotAllowedError);
  const bool purging = operation == "manifest-history-purge";
  const auto manifest = HistoryCache::openManifest(*this, arguments, item, !purging);
  if (!manifest) return nullptr;
  return historyWith(operation, arguments, manifest->grant);
}

Task<nlohmann::json> DesktopFiles::historyOnLane(std::string operation, nlohmann::json arguments) {
  // The manifest is checked on the grant's lane; the cache (a folder of this application's)
  // and the tables of readers are the main thread's.
  auto check = onSerial(
      services_.queue, laneOf(arguments[0]), [this, tables = grantTables(), operation, arguments] {
        const UsingTables using_(tables);
        const auto item = resolve(arguments[0], false);
        if (!isManifest(item) || !hasStringGrant(arguments[0]) || arguments.size() < 2 ||
            !arguments[1].is_string())
          throw refusal(ErrorName::NotAllowedError);
        const bool purging = operation == "manifest-history-purge";
        const auto manifest = HistoryCache::openManifest(*this, arguments, item, !purging);
        return manifest ? manifest->grant : std::string();
      });
  const std::string grant = co_await check;
  if (grant.empty()) co_return nullptr;
  co_return historyWith(operation, arguments, grant);
}

nlohmann::json DesktopFiles::historyWith(const std::string& operation,
                                         const nlohmann::json& arguments,
                                         const std::string& grant) {
  const bool purging = operation == "manifest-history-purge";
  const fs::path folder = HistoryCache::cacheFolder(*this, grant);
  if (purging) return HistoryCache::purge(folder);
  if (operation == "manifest-history-groups") return HistoryCache::groups(*this, arguments, folder);
  return HistoryCache::open(*this, arguments, folder);
}

nlohmann::json DesktopFiles::releaseHistory(const nlohmann::json& arguments) {
  const std::string token = arguments[0].get<std::string>();
  historyReaders.erase(token);
  pendingIndexes.erase(token);
  sealedHistory.erase(token);
  return nullptr;
}

std::string DesktopFiles::historyBytes(const std::string& token, std::int64_t offset,
                                       std::int64_t count) {
  const auto reader = historyReaders.find(token);
  if (reader == historyReaders.end() || offset < 0 || count <= 0)
    throw refusal(ErrorName::NotReadableError);
  struct stat status {};
  if (::fstat(reader->second->get(), &status) != 0) throw failure();
  const auto sealed = sealedHistory.find(token);
  if (sealed == sealedHistory.end()) throw refusal(ErrorName::NotReadableError);
  const FileIdentity now = FileIdentity::of(status);
  const FileIdentity& then = sealed->second;
  if (now.size != then.size || now.seconds != then.seconds || now.nanos != then.nanos)
    throw refusal(ErrorName::NotReadableError);
  // Unlinking (a purge, or the clean-up of a later append) changes the change time; a file that
  // is gone can no longer be replaced, so only its size and modification time still count.
  if (status.st_nlink > 0 && now != then) throw refusal(ErrorName::NotReadableError);
  // The range is checked against the sealed file before anything is allocated for it.
  if (count > now.size || offset > now.size - count) throw refusal(ErrorName::NotReadableError);
  return readRange(reader->second->get(), offset, count);
}

void DesktopFiles::clearHistoryReaders() {
  historyReaders.clear();
  pendingIndexes.clear();
  sealedHistory.clear();
}

}  // namespace velmira
