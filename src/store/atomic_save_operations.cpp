// The page's save protocol on the store's tables: "begin-write", the chunk operations, the
// commit with its flush off the main thread, and the aborts.
//
// States of one save token: open (chunks accepted) -> flushing (in `syncingWriters`; only an
// abort is accepted) -> gone. Tokens are never reused.
#include <sys/stat.h>

#include <exception>
#include <utility>

#include "common/base64.h"
#include "common/json.h"
#include "common/uuid.h"
#include "store/atomic_save.h"
#include "store/desktop_files.h"

namespace velmira {
namespace {

constexpr std::string_view kFinishWrite = "finish-write";
constexpr std::string_view kWriteChunk = "write-chunk";
constexpr std::string_view kWriteTextChunk = "write-text-chunk";
constexpr std::string_view kReuseWriteRange = "reuse-write-range";

DesktopError invalidState() { return DesktopError(ErrorName::InvalidStateError); }

bool isTrue(const nlohmann::json& value) { return value.is_boolean() && value.get<bool>(); }
bool isFalse(const nlohmann::json& value) { return value.is_boolean() && !value.get<bool>(); }

// [token, true]: the only request that commits.
bool isCommit(const nlohmann::json& arguments) {
  return arguments.is_array() && arguments.size() == 2 && isTrue(arguments[1]);
}

}  // namespace

nlohmann::json DesktopFiles::beginWrite(const nlohmann::json& arguments, const ResolvedItem& item) {
  const std::string* grant = jsonMember<std::string>(arguments[0], "grant");
  if (item.kind != FileKind::File || grant == nullptr)
    throw DesktopError(ErrorName::TypeMismatchError);

  std::string target = item.path.empty() ? item.location.filename().string() : item.path.back();
  UniqueFd folder =
      item.path.empty()
          ? openItem({item.location.parent_path(), {}, {}, item.granted}, {}, FileKind::Directory)
          : openItem(item, {item.path.begin(), item.path.end() - 1}, FileKind::Directory);
  UniqueFd source = openItem(item, item.path, FileKind::File);
  const struct stat targetStatus = regularInfo(source);

  struct stat folderStatus {};
  if (::fstat(folder.get(), &folderStatus) != 0) throw failure();
  std::string key = writerKey(folderStatus, target);
  for (const auto& [token, writer] : writers)
    if (writer.key == key)
      throw DesktopError(ErrorName::NoModificationAllowedError, SaveMessage::BeingSaved);

  const std::string token = Uuid::random().string();
  const bool clone = arguments.size() >= 2 && isTrue(arguments[1]);
  const auto& writer =
      writers
          .emplace(token, openWriter(makeSharedFd(std::move(folder)), std::move(target),
                                     makeSharedFd(std::move(source)), targetStatus, token, clone,
                                     std::move(key), *grant))
          .first->second;
  if (arguments.size() == 1) return token;
  return nlohmann::json::object({{"token", token}, {"cloned", writer.cloned}});
}

nlohmann::json DesktopFiles::write(const std::string& operation, const nlohmann::json& arguments,
                                   bool synced) {
  const bool wellFormed = arguments.is_array() && arguments.size() == 2 && arguments[0].is_string();
  const auto found = wellFormed ? writers.find(arguments[0].get<std::string>()) : writers.end();

  if (operation == kFinishWrite && !isCommit(arguments)) {
    if (found != writers.end()) {
      discardWriter(found->second);
      writers.erase(found);
      return nullptr;
    }
    // An abort of a save that is already gone is no error.
    if (arguments.is_array() && !arguments.empty() && isFalse(arguments.back())) return nullptr;
    throw invalidState();
  }

  if (found == writers.end()) throw invalidState();
  const std::string& token = found->first;
  // While the commit flushes, the output is the flush's alone.
  if (!synced && syncingWriters.contains(token)) throw invalidState();
  if (operation == kFinishWrite) return commitWrite(token, synced);

  const Writer& writer = found->second;
  const nlohmann::json& data = arguments[1];
  if (operation == kWriteChunk) {
    if (!data.is_string()) throw DesktopError(ErrorName::OperationError);
    const auto& text = data.get_ref<const std::string&>();
    if (text.size() > kMaximumBase64Chunk) throw DesktopError(ErrorName::OperationError);
    const auto bytes = base64Decode(text);
    if (!bytes) throw DesktopError(ErrorName::OperationError);
    writeOutput(writer, *bytes);
    return nullptr;
  }
  if (operation == kWriteTextChunk) {
    if (!data.is_string()) throw DesktopError(ErrorName::OperationError);
    const auto& text = data.get_ref<const std::string&>();
    if (text.size() > kMaximumTextChunk) throw DesktopError(ErrorName::OperationError);
    writeOutput(writer, text);
    return text.size();
  }
  if (operation == kReuseWriteRange) {
    if (!data.is_object()) throw invalidState();
    // A missing or non-integer offset or length reads as -1, which no check lets through.
    const std::int64_t offset = jsonMember<std::int64_t>(data, "offset").value_or(-1);
    const std::int64_t length = jsonMember<std::int64_t>(data, "length").value_or(-1);
    const std::string* version = jsonMember<std::string>(data, "version");
    if (offset < 0 || length <= 0 || length > writer.identity.size - offset || !version ||
        *version != writer.identity.version())
      throw invalidState();
    return reuseRange(writer, offset, length);
  }
  throw invalidState();
}

nlohmann::json DesktopFiles::commitWrite(const std::string& token, bool synced) {
  // The writer leaves the table however the commit ends; the copy keeps its handles open.
  const auto found = writers.find(token);
  const Writer writer = found->second;
  writers.erase(found);
  if (!synced) {
    try {
      syncOutput(writer);
    } catch (...) {
      discardWriter(writer);
      throw;
    }
  }
  auto answer = commitWriter(writer);
  if (!synced) flushFolder(writer);
  return answer;
}

Task<nlohmann::json> DesktopFiles::finishWrite(nlohmann::json arguments) {
  if (!isCommit(arguments)) co_return write(std::string(kFinishWrite), arguments, false);
  if (!arguments[0].is_string()) throw invalidState();
  const std::string token = arguments[0].get<std::string>();
  const auto found = writers.find(token);
  if (found == writers.end() || syncingWriters.contains(token)) throw invalidState();

  syncingWriters.insert(token);
  Writer committed = found->second;
  std::exception_ptr flushError;
  try {
    // A named awaiter: GCC 12 destroys a capturing lambda inside a co_await operand twice.
    auto flush =
        onBackground(services_.queue, Lane::utility, [writer = committed] { syncOutput(writer); });
    co_await flush;
  } catch (...) {
    flushError = std::current_exception();
  }
  // Back on the main thread; the save may have been aborted meanwhile.
  const auto request = nlohmann::json::array({token, flushError == nullptr});
  if (flushError) {
    try {
      write(std::string(kFinishWrite), request, false);
    } catch (...) {
    }
    syncingWriters.erase(token);
    std::rethrow_exception(flushError);
  }
  nlohmann::json answer;
  try {
    answer = write(std::string(kFinishWrite), request, true);
    syncingWriters.erase(token);
  } catch (...) {
    syncingWriters.erase(token);
    throw;
  }
  // The save is done only once its rename is on the disk too.
  auto flushRename = onBackground(services_.queue, Lane::utility,
                                  [writer = std::move(committed)] { flushFolder(writer); });
  co_await flushRename;
  co_return answer;
}

void DesktopFiles::abortWrites() {
  for (const auto& [token, writer] : writers) discardWriter(writer);
  writers.clear();
}

void DesktopFiles::syncOutput(const Writer& writer) { flushOutput(writer); }

}  // namespace velmira
