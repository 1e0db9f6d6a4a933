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

DesktopFiles::SaveTarget DesktopFiles::openSaveTarget(const nlohmann::json& arguments,
                                                      const ResolvedItem& item) const {
  const std::string* grant = jsonMember<std::string>(arguments[0], "grant");
  if (item.kind != FileKind::File || grant == nullptr)
    throw DesktopError(ErrorName::TypeMismatchError);

  SaveTarget opened;
  opened.grant = *grant;
  opened.target = item.path.empty() ? item.location.filename().string() : item.path.back();
  opened.folder =
      item.path.empty()
          ? openItem({item.location.parent_path(), {}, {}, item.granted}, {}, FileKind::Directory)
          : openItem(item, {item.path.begin(), item.path.end() - 1}, FileKind::Directory);
  opened.source = openItem(item, item.path, FileKind::File);
  opened.status = regularInfo(opened.source);

  struct stat folderStatus {};
  if (::fstat(opened.folder.get(), &folderStatus) != 0) throw failure();
  opened.key = writerKey(folderStatus, opened.target);
  return opened;
}

bool DesktopFiles::beingSaved(const std::string& key) const {
  if (committingKeys.contains(key)) return true;
  for (const auto& [token, writer] : writers)
    if (writer.key == key) return true;
  return false;
}

Writer DesktopFiles::openSave(const nlohmann::json& arguments, SaveTarget opened,
                              const std::string& token) {
  const bool clone = arguments.size() >= 2 && isTrue(arguments[1]);
  return openWriter(makeSharedFd(std::move(opened.folder)), std::move(opened.target),
                    makeSharedFd(std::move(opened.source)), opened.status, token, clone,
                    std::move(opened.key), std::move(opened.grant));
}

nlohmann::json DesktopFiles::beganWrite(const nlohmann::json& arguments, const std::string& token,
                                        bool cloned) {
  if (arguments.size() == 1) return token;
  return nlohmann::json::object({{"token", token}, {"cloned", cloned}});
}

nlohmann::json DesktopFiles::beginWrite(const nlohmann::json& arguments, const ResolvedItem& item) {
  auto opened = openSaveTarget(arguments, item);
  if (beingSaved(opened.key))
    throw DesktopError(ErrorName::NoModificationAllowedError, SaveMessage::BeingSaved);
  const std::string token = Uuid::random().string();
  const auto& writer =
      writers.emplace(token, openSave(arguments, std::move(opened), token)).first->second;
  return beganWrite(arguments, token, writer.cloned);
}

Task<nlohmann::json> DesktopFiles::beginWriteOnLane(nlohmann::json arguments) {
  const std::string lane = laneOf(arguments[0]);
  const auto aborts = abortCount;
  const std::string token = Uuid::random().string();
  // The folder, the target and the temporary are opened on the grant's lane; the table of
  // saves is asked on the main thread after. A save found there meanwhile (or ended by a
  // quit) takes the new temporary away again before the refusal answers.
  auto open = onSerial(services_.queue, lane, [this, tables = grantTables(), arguments, token] {
    const UsingTables using_(tables);
    const auto item = resolve(arguments[0], true);
    return openSave(arguments, openSaveTarget(arguments, item), token);
  });
  Writer writer = co_await open;
  const bool clash = beingSaved(writer.key);
  if (clash || aborts != abortCount) {
    auto discard = onSerial(services_.queue, lane, [writer = std::move(writer)]() mutable {
      discardWriter(writer);
      writer = Writer{};
    });
    co_await discard;
    if (clash) throw DesktopError(ErrorName::NoModificationAllowedError, SaveMessage::BeingSaved);
    throw invalidState();
  }
  const bool cloned = writer.cloned;
  writers.emplace(token, std::move(writer));
  co_return beganWrite(arguments, token, cloned);
}

nlohmann::json DesktopFiles::write(const std::string& operation, const nlohmann::json& arguments,
                                   bool synced) {
  if (operation == kFinishWrite && isCommit(arguments)) {
    const auto found =
        arguments[0].is_string() ? writers.find(arguments[0].get<std::string>()) : writers.end();
    if (found == writers.end()) throw invalidState();
    if (!synced && syncingWriters.contains(found->first)) throw invalidState();
    return commitWrite(found->first, synced);
  }
  return prepareWrite(operation, arguments).run();
}

DesktopFiles::LaneWork DesktopFiles::prepareWrite(const std::string& operation,
                                                  const nlohmann::json& arguments) {
  const bool wellFormed = arguments.is_array() && arguments.size() == 2 && arguments[0].is_string();
  const auto found = wellFormed ? writers.find(arguments[0].get<std::string>()) : writers.end();

  if (operation == kFinishWrite && !isCommit(arguments)) {
    if (found != writers.end()) {
      // Out of the table now; the temporary goes on the save's lane, with the last of its
      // descriptors.
      LaneWork work{found->second.grant,
                    [writer = std::move(found->second)]() mutable -> nlohmann::json {
                      discardWriter(writer);
                      writer = Writer{};
                      return nullptr;
                    }};
      writers.erase(found);
      return work;
    }
    // An abort of a save that is already gone is no error.
    if (arguments.is_array() && !arguments.empty() && isFalse(arguments.back()))
      return {{}, [] { return nlohmann::json(); }};
    throw invalidState();
  }

  if (found == writers.end()) throw invalidState();
  // While the commit flushes, the output is the flush's alone.
  if (syncingWriters.contains(found->first)) throw invalidState();
  if (operation == kFinishWrite) throw invalidState();

  const Writer& writer = found->second;
  const nlohmann::json& data = arguments[1];
  if (operation == kWriteChunk) {
    if (!data.is_string()) throw DesktopError(ErrorName::OperationError);
    const auto& text = data.get_ref<const std::string&>();
    if (text.size() > kMaximumBase64Chunk) throw DesktopError(ErrorName::OperationError);
    auto bytes = base64Decode(text);
    if (!bytes) throw DesktopError(ErrorName::OperationError);
    return {writer.grant,
            [writer = Writer(writer), bytes = std::move(*bytes)]() mutable -> nlohmann::json {
              writeOutput(writer, bytes);
              writer = Writer{};
              return nullptr;
            }};
  }
  if (operation == kWriteTextChunk) {
    if (!data.is_string()) throw DesktopError(ErrorName::OperationError);
    const auto& text = data.get_ref<const std::string&>();
    if (text.size() > kMaximumTextChunk) throw DesktopError(ErrorName::OperationError);
    return {writer.grant, [writer = Writer(writer), text]() mutable -> nlohmann::json {
              writeOutput(writer, text);
              writer = Writer{};
              return text.size();
            }};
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
    return {writer.grant, [writer = Writer(writer), offset, length]() mutable -> nlohmann::json {
              const auto advanced = reuseRange(writer, offset, length);
              writer = Writer{};
              return advanced;
            }};
  }
  throw invalidState();
}

Task<nlohmann::json> DesktopFiles::writeOnLane(std::string operation, nlohmann::json arguments) {
  auto work = prepareWrite(operation, arguments);
  if (work.lane.empty()) co_return work.run();
  auto step = onSerial(services_.queue, work.lane, std::move(work.run));
  co_return co_await step;
}

void DesktopFiles::discardOnLane(Writer writer) {
  const std::string lane = writer.grant;
  services_.queue.serial(
      lane,
      [writer = std::move(writer)]() mutable {
        discardWriter(writer);
        writer = Writer{};
      },
      [] {});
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
  if (!isCommit(arguments)) co_return co_await writeOnLane(std::string(kFinishWrite), arguments);
  if (!arguments[0].is_string()) throw invalidState();
  const std::string token = arguments[0].get<std::string>();
  const auto found = writers.find(token);
  if (found == writers.end() || syncingWriters.contains(token)) throw invalidState();

  // The flush and the commit run on the save's lane: a mount that stopped answering holds up
  // only its own grant's calls.
  syncingWriters.insert(token);
  const std::string lane = found->second.grant;
  std::exception_ptr flushError;
  try {
    // A named awaiter: GCC 12 destroys a capturing lambda inside a co_await operand twice.
    auto flush = onSerial(services_.queue, lane, [writer = found->second]() mutable {
      syncOutput(writer);
      writer = Writer{};
    });
    co_await flush;
  } catch (...) {
    flushError = std::current_exception();
  }
  // Back on the main thread; the save may have been aborted meanwhile.
  if (flushError) {
    nlohmann::json abort = nlohmann::json::array();
    abort.push_back(token);
    abort.push_back(false);
    try {
      co_await writeOnLane(std::string(kFinishWrite), std::move(abort));
    } catch (...) {
    }
    syncingWriters.erase(token);
    std::rethrow_exception(flushError);
  }
  syncingWriters.erase(token);
  const auto flushed = writers.find(token);
  if (flushed == writers.end()) throw invalidState();
  // Out of the table for its commit; its key stays taken until the commit ends.
  Writer writer = std::move(flushed->second);
  writers.erase(flushed);
  const std::string key = writer.key;
  committingKeys.insert(key);
  struct Release {
    std::set<std::string>& keys;
    std::string key;
    ~Release() { keys.erase(key); }
  } release{committingKeys, key};
  // The save is done only once its rename is on the disk too.
  auto commit = onSerial(services_.queue, lane, [writer = std::move(writer)]() mutable {
    Writer done = std::move(writer);
    nlohmann::json answer = commitWriter(done);
    flushFolder(done);
    return answer;
  });
  co_return co_await commit;
}

void DesktopFiles::abortWrites() {
  // Nothing waits here on a mount: each temporary is removed on its save's lane, after the
  // calls already waiting there (a mount that stopped answering keeps its temporary).
  ++abortCount;
  auto open = std::move(writers);
  writers.clear();
  for (auto& [token, writer] : open) discardOnLane(std::move(writer));
}

void DesktopFiles::syncOutput(const Writer& writer) { flushOutput(writer); }

}  // namespace velmira
