// One child process spoken to in JSON lines: each message one line on the child's standard
// input, each line of its standard output one message. Calls wait for the reply that names
// their id, each with its own time-out; the child's notifications and own requests go to the
// owner's handlers. What a line means beyond that (the reply's shape, the errors, what ending
// the link does) is the owner's: this class only reports the events.
//
// Main thread only. Held by shared_ptr; every handler runs on the main queue and may drop the
// owner's last reference (the link then stays alive until the handler returns). No handler runs
// once the link is destroyed; a child still running is neither signalled nor waited for then,
// and calls still waiting are the owner's to fail first (takeCalls()).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "common/main_queue.h"
#include "common/pipe_io.h"
#include "common/task.h"

namespace velmira {

struct JsonLineProtocol {
  // When the waiter of a call that a line settled resumes.
  enum class Resume {
    atOnce,      // inside that line: later lines of the chunk wait until the waiter suspends
    afterChunk,  // once every line of the chunk has been handled
    posted,      // on a later turn of the main queue
  };
  enum class IdKind { string, integer };

  // Output held ahead of the last consumed line feed, counted as `capRule` says.
  std::size_t outputCap = 0;
  LineCap capRule = LineCap::beforeSplitting;
  // One message as a line, without its line feed.
  std::string (*encode)(const nlohmann::json&) = nullptr;
  // The kind of id that replies carry; an id of another kind names no call.
  IdKind ids = IdKind::integer;
  Resume resume = Resume::atOnce;
  // A line that is no JSON object ends the reading (else it is skipped).
  bool unreadableAtNonObject = false;
  // A reply without an id of `ids`' kind ends the reading (else it is skipped).
  bool unreadableWithoutID = false;
  // Lines with a string "method" are the child's own: a request when they carry an "id", else
  // a notification. Without this they are read as replies like any other line.
  bool childMessages = false;
};

struct JsonLineHandlers {
  // Asked before each event (a chunk of output, an end, a time-out): the answer is held while
  // the event's handlers run, so that an owner shared by others outlives them; null skips the
  // event. None: events always run.
  std::function<std::shared_ptr<const void>()> owner;
  // The outcome of the call a reply settles; throwing fails the call with that exception.
  std::function<nlohmann::json(nlohmann::json& reply)> settle;
  // A notification: its method and "params" (an empty object when missing or no object).
  std::function<void(const std::string& method, const nlohmann::json& params)> notification;
  // A request of the child: the answer's members but its "id" ("result" or "error"), or none
  // for no answer. The answer is written at once; a failed write is ignored.
  std::function<std::optional<nlohmann::json>(const std::string& method,
                                              const nlohmann::json& request)>
      request;
  // The reading stopped at a line it cannot take, or over the cap.
  std::function<void()> unreadable;
  // A write that was queued failed later (errno); the input is closed by then.
  std::function<void(int error)> inputFailed;
  // End of output (0) or a read error (errno).
  std::function<void(int error)> outputEnded;
  std::function<void(const ExitStatus&)> exited;
  // A call timed out; its waiter has been failed already.
  std::function<void()> callTimedOut;
};

class JsonLineChild : public std::enable_shared_from_this<JsonLineChild> {
 public:
  static std::shared_ptr<JsonLineChild> create(MainQueue& queue, JsonLineProtocol protocol,
                                               JsonLineHandlers handlers);
  ~JsonLineChild();
  JsonLineChild(const JsonLineChild&) = delete;
  JsonLineChild& operator=(const JsonLineChild&) = delete;

  // Starts the child with its standard input and output on this link. Throws the spawn's
  // std::system_error; nothing is started then.
  void launch(ChildOptions options);
  // Writes to `input` instead of a child's standard input (output then comes through ingest()).
  void useInput(UniqueFd input);

  // One message as the protocol writes it, without the line feed.
  std::string encode(const nlohmann::json& message) const { return protocol_.encode(message); }
  // Writes `line` (an encoded message) and waits for the reply whose "id" is `id`: settled by
  // the reply, or failed with `timeoutError` after `timeout`. None when the write failed at
  // once (nothing waits then; inputError() tells why).
  std::optional<OneShot<nlohmann::json>> call(const nlohmann::json& id, std::string line,
                                              Duration timeout, std::exception_ptr timeoutError);
  // Writes one message line. False when the input is closed or the write failed at once.
  bool send(const nlohmann::json& message);

  // Consumes a chunk of the child's standard output (what the output reader calls).
  void ingest(std::string_view chunk);

  // Closes the child's standard input; queued bytes are dropped.
  void closeInput();
  // Stops reading the output and closes it.
  void stopReading();
  // Keeps reading the output and drops it, so that a child still writing is never held up by
  // a full pipe.
  void discardOutput();

  // The waiters of every call still waiting, in id order, removed from the link (their timers
  // stopped): the owner fails them with its own error.
  std::vector<OneShot<nlohmann::json>> takeCalls();
  // The waiters of the calls whose lines never reached the pipe whole, removed likewise.
  std::vector<OneShot<nlohmann::json>> takeUnsentCalls();

  bool inputOpen() const { return input_ && input_->isOpen(); }
  // The errno of the input's failure, or 0.
  int inputError() const { return input_ ? input_->error() : 0; }
  bool reading() const { return reading_; }
  std::size_t waitingCalls() const { return calls_.size(); }
  const std::shared_ptr<ChildProcess>& process() const { return process_; }

 private:
  struct Call {
    OneShot<nlohmann::json> waiter;
    MainQueue::TimerId timer = 0;
    std::uint64_t lineEnd = 0;  // where its line ends in the bytes handed to the input
  };

  JsonLineChild(MainQueue& queue, JsonLineProtocol protocol, JsonLineHandlers handlers);
  void attachInput(UniqueFd fd);
  void attachOutput(UniqueFd fd);
  // False when the reading stopped at this line.
  bool handleLine(std::string_view line, bool& unreadable,
                  std::vector<std::function<void()>>& later);
  void settle(std::map<nlohmann::json, Call>::iterator found, nlohmann::json& reply,
              std::vector<std::function<void()>>& later);
  void answer(const nlohmann::json& id, const std::string& method, const nlohmann::json& request);
  void timedOut(const nlohmann::json& id, const std::exception_ptr& error);
  bool write(std::string line);
  // False when the owner has gone; `hold` then keeps it for the event.
  bool holdOwner(std::shared_ptr<const void>& hold) const;
  std::weak_ptr<JsonLineChild> weak() { return weak_from_this(); }

  MainQueue& queue_;
  JsonLineProtocol protocol_;
  JsonLineHandlers handlers_;
  std::shared_ptr<ChildProcess> process_;
  std::unique_ptr<PipeWriter> input_;
  std::unique_ptr<PipeReader> output_;
  LineBuffer buffer_;
  std::map<nlohmann::json, Call> calls_;
  std::uint64_t acceptedBytes_ = 0;
  bool reading_ = true;
};

}  // namespace velmira
