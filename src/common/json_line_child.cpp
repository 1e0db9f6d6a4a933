/*
 * Implements the JSON-lines link by routing writes and chunks of output through a few shared
 * pieces of state. write() adds the line feed and counts accepted bytes, so each Call in calls_
 * records where its line ends. ingest() splits chunks with the LineBuffer, and handleLine() sends
 * each line to answer(), the notification handler or settle(), matched by id. Every queue and pipe
 * callback holds only a weak pointer and asks holdOwner() before any handler runs. reading_ gates
 * both ingest() and handleLine(), and each Call's timer is cancelled when the call is settled or
 * taken, or else fires timedOut().
 */
#include "common/json_line_child.h"

#include <utility>

#include "common/json.h"

namespace velmira {
using nlohmann::json;

std::shared_ptr<JsonLineChild> JsonLineChild::create(MainQueue& queue, JsonLineProtocol protocol,
                                                     JsonLineHandlers handlers) {
  // Plain new rather than make_shared, because the constructor is private.
  return std::shared_ptr<JsonLineChild>(
      new JsonLineChild(queue, std::move(protocol), std::move(handlers)));
}

JsonLineChild::JsonLineChild(MainQueue& queue, JsonLineProtocol protocol, JsonLineHandlers handlers)
    : queue_(queue),
      protocol_(protocol),
      handlers_(std::move(handlers)),
      buffer_(protocol.outputCap, protocol.capRule) {
  // A null encoder falls back to jsonCompact, so encode() never calls through a null pointer.
  if (!protocol_.encode) protocol_.encode = jsonCompact;
}

JsonLineChild::~JsonLineChild() {
  // Only the timers are stopped; waiters still in calls_ are left unresolved, which is why the
  // owner takes and fails them first.
  for (auto& [id, call] : calls_) queue_.cancel(call.timer);
}

void JsonLineChild::launch(ChildOptions options) {
  auto weakSelf = weak();
  // The exit callback captures a weak pointer, so the child process never keeps the link alive; it
  // does nothing once the link or its owner is gone.
  process_ = ChildProcess::spawn(queue_, std::move(options), [weakSelf](const ExitStatus& status) {
    auto self = weakSelf.lock();
    std::shared_ptr<const void> hold;
    // `hold` keeps the owner alive until the exited handler returns.
    if (self && self->holdOwner(hold) && self->handlers_.exited) self->handlers_.exited(status);
  });
  attachInput(process_->takeInput());
  attachOutput(process_->takeOutput());
}

void JsonLineChild::useInput(UniqueFd input) { attachInput(std::move(input)); }

void JsonLineChild::attachInput(UniqueFd fd) {
  // Restarts the count for the new writer, so a Call's lineEnd is measured against the bytes this
  // writer was given.
  acceptedBytes_ = 0;
  input_ = std::make_unique<PipeWriter>(queue_, std::move(fd), [weakSelf = weak()](int error) {
    auto self = weakSelf.lock();
    std::shared_ptr<const void> hold;
    if (self && self->holdOwner(hold) && self->handlers_.inputFailed)
      self->handlers_.inputFailed(error);
  });
}

void JsonLineChild::attachOutput(UniqueFd fd) {
  auto weakSelf = weak();
  output_ = std::make_unique<PipeReader>(
      queue_, std::move(fd),
      [weakSelf](std::string_view chunk) {
        // The owner is not asked here: ingest() does that itself, after the empty and not-reading
        // checks.
        if (auto self = weakSelf.lock()) self->ingest(chunk);
      },
      [weakSelf](int error) {
        auto self = weakSelf.lock();
        std::shared_ptr<const void> hold;
        if (self && self->holdOwner(hold) && self->handlers_.outputEnded)
          self->handlers_.outputEnded(error);
      });
}

std::optional<OneShot<json>> JsonLineChild::call(const json& id, std::string line, Duration timeout,
                                                 std::exception_ptr timeoutError) {
  // Writing first means a refused write leaves no entry and no timer behind.
  if (!write(std::move(line))) return std::nullopt;
  Call call;
  // Taken after the write, so this is the end of this call's line; for example, "{\"id\":1}" plus
  // its feed gives 9 on a fresh writer.
  call.lineEnd = acceptedBytes_;
  // The timer captures the id and error by value and the link only weakly.
  call.timer = queue_.after(timeout, [weakSelf = weak(), id, timeoutError] {
    if (auto self = weakSelf.lock()) self->timedOut(id, timeoutError);
  });
  // The copy is taken before the Call is moved into the map; the stored and returned waiters are
  // resumed as one.
  auto waiter = call.waiter;
  // An id already waiting is replaced by the new call.
  calls_.insert_or_assign(id, std::move(call));
  return waiter;
}

bool JsonLineChild::send(const json& message) { return write(encode(message)); }

bool JsonLineChild::write(std::string line) {
  if (!inputOpen()) return false;
  line.push_back('\n');
  // The count includes the added line feed.
  const std::size_t bytes = line.size();
  if (!input_->write(std::move(line))) return false;
  // Counted only once the writer has accepted the line.
  acceptedBytes_ += bytes;
  return true;
}

void JsonLineChild::ingest(std::string_view chunk) {
  // Chunks after stopReading() or discardOutput() are dropped here unread.
  if (chunk.empty() || !reading_) return;
  auto keep = shared_from_this();  // a handler may drop the owner's reference
  std::shared_ptr<const void> hold;
  if (!holdOwner(hold)) return;
  // Holds the resumes that Resume::afterChunk defers until every line of this chunk is handled.
  std::vector<std::function<void()>> later;
  bool unreadable = false;
  // handleLine() runs once per complete line; its false return stops the splitting early.
  const auto result = buffer_.feed(
      chunk, [&](std::string_view line) { return handleLine(line, unreadable, later); });
  // An owner that stopped the reading itself has no more use for the report.
  if ((result == LineBuffer::Result::overCap || unreadable) && reading_ && handlers_.unreadable)
    handlers_.unreadable();
  // Deferred waiters resume only after any unreadable report.
  for (auto& resume : later) resume();
}

bool JsonLineChild::handleLine(std::string_view line, bool& unreadable,
                               std::vector<std::function<void()>>& later) {
  auto message = parseJsonObject(line);
  // No object at all (for example "[1]" or "not json").
  if (!message) {
    unreadable = protocol_.unreadableAtNonObject;
    // A skipped line still ends the chunk if a handler stopped the reading.
    return !unreadable && reading_;
  }
  const json* id = jsonMember(*message, "id");
  if (protocol_.childMessages) {
    if (const std::string* method = jsonMember<std::string>(*message, "method")) {
      if (id) {
        // A request with an id of either kind is answered.
        answer(*id, *method, *message);
      } else if (handlers_.notification) {
        const json* params = jsonMember<json::object_t>(*message, "params");
        handlers_.notification(*method, params ? *params : json::object());
      }
      return reading_;
    }
  }
  // Under IdKind::integer, a reply with "id":"2" names no call and falls to the
  // unreadableWithoutID rule.
  const bool named =
      id && (protocol_.ids == JsonLineProtocol::IdKind::string ? id->is_string()
                                                               : id->is_number_integer());
  if (!named) {
    unreadable = protocol_.unreadableWithoutID;
    return !unreadable && reading_;
  }
  // Parsed ids of either integer form name the same call.
  const json key = id->is_string() ? *id : json(id->get<std::int64_t>());
  const auto found = calls_.find(key);
  // A reply naming no waiting call, such as a late one after a time-out, is ignored.
  if (found != calls_.end()) settle(found, *message, later);
  return reading_;
}

void JsonLineChild::settle(std::map<json, Call>::iterator found, json& reply,
                           std::vector<std::function<void()>>& later) {
  // The Call is moved out and erased, and its timer cancelled, before the settle handler or waiter
  // runs, so neither can settle or time out the same call again.
  Call call = std::move(found->second);
  calls_.erase(found);
  queue_.cancel(call.timer);
  json value;
  std::exception_ptr error;
  try {
    // Without a settle handler, the whole reply is the call's value.
    value = handlers_.settle ? handlers_.settle(reply) : reply;
  } catch (...) {
    error = std::current_exception();
  }
  auto resume = [waiter = call.waiter, value = std::move(value), error]() mutable {
    if (error)
      waiter.fail(error);
    else
      waiter.resume(std::move(value));
  };
  switch (protocol_.resume) {
    case JsonLineProtocol::Resume::atOnce:
      // The waiter runs inside this line, before later lines of the chunk are handled.
      resume();
      break;
    case JsonLineProtocol::Resume::afterChunk:
      later.push_back(std::move(resume));
      break;
    case JsonLineProtocol::Resume::posted:
      queue_.post(std::move(resume));
      break;
  }
}

void JsonLineChild::answer(const json& id, const std::string& method, const json& request) {
  // No handler, or no members returned, means the child gets no answer.
  if (!handlers_.request) return;
  auto members = handlers_.request(method, request);
  if (!members) return;
  json reply = std::move(*members);
  // Set after the members, so the request's id replaces any "id" the handler returned.
  reply["id"] = id;
  send(reply);  // the child learns nothing more from a link that cannot write
}

void JsonLineChild::timedOut(const json& id, const std::exception_ptr& error) {
  const auto found = calls_.find(id);
  // The call was already settled or taken.
  if (found == calls_.end()) return;
  auto keep = shared_from_this();
  std::shared_ptr<const void> hold;
  if (!holdOwner(hold)) return;
  // Copied before the erase invalidates the entry.
  auto waiter = found->second.waiter;
  calls_.erase(found);
  // Posted mode fails the waiter on a later queue turn, as settle() resumes it.
  if (protocol_.resume == JsonLineProtocol::Resume::posted)
    queue_.post([waiter, error]() mutable { waiter.fail(error); });
  else
    waiter.fail(error);
  if (handlers_.callTimedOut) handlers_.callTimedOut();
}

bool JsonLineChild::holdOwner(std::shared_ptr<const void>& hold) const {
  // Without an owner function, every event runs.
  if (!handlers_.owner) return true;
  hold = handlers_.owner();
  return hold != nullptr;
}

void JsonLineChild::closeInput() {
  if (input_) input_->close();
}

void JsonLineChild::stopReading() {
  // Cleared first, so a chunk already under way stops at its next line.
  reading_ = false;
  if (output_) output_->stop();
}

// The reader keeps draining the pipe, and ingest() drops what it brings.
void JsonLineChild::discardOutput() { reading_ = false; }

std::vector<OneShot<json>> JsonLineChild::takeCalls() {
  std::vector<OneShot<json>> waiters;
  // Map order, so the waiters come out sorted by id.
  for (auto& [id, call] : calls_) {
    queue_.cancel(call.timer);
    waiters.push_back(call.waiter);
  }
  calls_.clear();
  return waiters;
}

std::vector<OneShot<json>> JsonLineChild::takeUnsentCalls() {
  // Without a writer, nothing counts as written, so every call is taken.
  const std::uint64_t written = input_ ? input_->writtenBytes() : 0;
  std::vector<OneShot<json>> waiters;
  for (auto it = calls_.begin(); it != calls_.end();) {
    // A line whose end is within the written bytes reached the pipe whole, and its call stays.
    if (it->second.lineEnd <= written) {
      ++it;
      continue;
    }
    queue_.cancel(it->second.timer);
    waiters.push_back(it->second.waiter);
    // erase returns the next entry, keeping the loop valid.
    it = calls_.erase(it);
  }
  return waiters;
}

}  // namespace velmira
