#include "agent/desktop_agent_listener.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <vector>

#include "common/peer_credentials.h"
#include "common/private_listener.h"

namespace velmira {

using namespace std::chrono_literals;

struct DesktopAgentListener::Shared {
  uid_t user;  // getuid() at the start: the only peers admitted
  Duration heartbeatInterval;
  Duration responseDeadline;
  Receive receive;
  std::shared_ptr<AgentSocketTimers> timers;
  std::shared_ptr<AgentSocketEvents> events;
};

struct DesktopAgentListener::Accepting {
  std::mutex lock;  // guards the members below against stop() while the event thread accepts
  UniqueFd descriptor;
  std::optional<AgentSocketEvents::WatchId> watch;
  std::optional<AgentSocketTimers::TimerId> resume;  // accepting again after a lasting failure
  bool stopped = false;
  std::shared_ptr<const Shared> shared;
};

namespace {

using Shared = DesktopAgentListener::Shared;
using Accepting = DesktopAgentListener::Accepting;

[[noreturn]] void fail(AgentWireError error, const std::string& detail) {
  throw std::system_error(make_error_code(error), detail);
}

// Per event, so that one busy client cannot hold up the others.
constexpr int kReceivesPerEvent = 16;
// How long accepting pauses after a failure that would repeat at once (out of descriptors).
constexpr auto kAcceptPause = 50ms;

// One accepted connection, from its first byte to its close. `lock_` guards its state and every
// byte read from or written to it; every step is a non-blocking system call, so no holder of the
// lock waits on the client. While the request is read, and while the rest of a reply goes out,
// the event watch holds the connection; while the reply is pending, only the completion handed
// to `receive` does. Timers hold it weakly: once it is answered and the completion dropped, late
// timers do nothing.
class AgentConnection : public std::enable_shared_from_this<AgentConnection> {
 public:
  AgentConnection(UniqueFd descriptor, std::shared_ptr<const Shared> shared)
      : descriptor_(std::move(descriptor)), shared_(std::move(shared)) {}

  ~AgentConnection() {
    // Dropped without a reply: end the connection and its timers.
    std::lock_guard guard(lock_);
    if (state_ != State::closed) closeConnection();
  }

  // On the event thread, right after the peer check: takes what has arrived, then waits for
  // the rest of the request.
  void begin() {
    std::unique_lock guard(lock_);
    accepted_ = lastProgress_ = shared_->timers->now();
    auto request = readSome();
    if (state_ != State::reading) return;
    if (request) {
      deliver(guard, std::move(*request));
      return;
    }
    if (!watch(false)) return;
    scheduleIdleCheck(DesktopAgentListener::receiveTimeout);
  }

  // The completion, and the deadline: the first call sends its reply; later ones do nothing.
  // Sends what the socket takes at once, so the calling thread (the main thread) never waits;
  // the event thread sends the rest as the client drains it.
  void answer(const nlohmann::json& reply) {
    std::optional<std::string> line;  // encoded before the lock, so heartbeats never wait on it
    try {
      line = DesktopAgentWire::encode(reply);
    } catch (const std::exception&) {
      // Not an object, invalid UTF-8 or over the cap: answered by closing, below.
    }
    std::lock_guard guard(lock_);
    if (state_ != State::pending) return;
    if (!line) {
      closeConnection();  // no wire form: the connection ends without a reply
      return;
    }
    unsent_ = std::move(*line);
    cancelTimers();
    state_ = State::sending;
    sendRest();
    if (state_ != State::sending || !watch(true)) return;
    lastProgress_ = shared_->timers->now();
    scheduleIdleCheck(DesktopAgentWire::socketTimeout);
  }

 private:
  enum class State { reading, pending, sending, closed };

  void onReadable() {
    std::unique_lock guard(lock_);
    if (state_ != State::reading) return;
    auto request = readSome();
    if (!request) return;
    shared_->events->unwatch(*watch_);
    watch_.reset();
    deliver(guard, std::move(*request));
  }

  void onWritable() {
    std::lock_guard guard(lock_);
    if (state_ == State::sending) sendRest();
  }

  // With the lock held, while reading: receives what has arrived. Returns the request once its
  // line is complete; closes the connection on a failure (peer closed, too large, malformed).
  std::optional<nlohmann::json> readSome() {
    // Only the event thread reads, so one buffer serves every connection.
    static thread_local std::vector<char> chunk(DesktopAgentWire::receiveChunk);
    for (int i = 0; i < kReceivesPerEvent; ++i) {
      if (reader_.full()) break;  // over the cap without a newline
      const ssize_t received = ::recv(descriptor_.get(), chunk.data(), chunk.size(), 0);
      if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      if (received <= 0) break;  // closed by the peer, or failed
      lastProgress_ = shared_->timers->now();
      try {
        if (auto request = reader_.add({chunk.data(), static_cast<std::size_t>(received)})) {
          return request;
        }
      } catch (const std::exception&) {
        break;  // bytes after the newline, or not a JSON object
      }
      if (i + 1 == kReceivesPerEvent) return std::nullopt;  // the watch reports the rest
    }
    closeConnection();
    return std::nullopt;
  }

  // With the lock held: the request is complete. Starts the heartbeat and the deadline, both
  // counted from now, and hands the request on without the lock.
  void deliver(std::unique_lock<std::mutex>& guard, nlohmann::json request) {
    cancelTimers();
    reader_ = {};
    state_ = State::pending;
    std::weak_ptr<AgentConnection> weak = weak_from_this();
    heartbeat_ =
        shared_->timers->schedule(shared_->heartbeatInterval, shared_->heartbeatInterval, [weak] {
          if (auto self = weak.lock()) self->beat();
        });
    deadline_ = shared_->timers->schedule(shared_->responseDeadline, Duration::zero(), [weak] {
      if (auto self = weak.lock()) self->answer(DesktopAgentListener::timeoutReply());
    });
    guard.unlock();
    shared_->receive(std::move(request),
                     [self = shared_from_this()](nlohmann::json reply) { self->answer(reply); });
  }

  // With the lock held, while sending: sends until the socket is full or the reply has gone;
  // closes the connection when it has gone or the peer is gone (the failure is ignored).
  void sendRest() {
    while (sent_ < unsent_.size()) {
      const ssize_t n = ::send(descriptor_.get(), unsent_.data() + sent_, unsent_.size() - sent_,
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n <= 0) break;
      sent_ += static_cast<std::size_t>(n);
      lastProgress_ = shared_->timers->now();
    }
    closeConnection();
  }

  void beat() {
    std::lock_guard guard(lock_);
    if (state_ != State::pending) return;
    const char space = ' ';
    if (::send(descriptor_.get(), &space, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) closeConnection();
  }

  // Receiving: 35 s without a byte, or the request limit, end the connection unanswered.
  // Sending: 35 s without progress end it.
  void checkIdle(std::uint64_t round) {
    std::lock_guard guard(lock_);
    if (round != idleRound_ || (state_ != State::reading && state_ != State::sending)) return;
    idle_.reset();
    auto due = lastProgress_ + DesktopAgentWire::socketTimeout;
    if (state_ == State::reading)
      due = std::min(due, accepted_ + DesktopAgentListener::requestLimit);
    const auto now = shared_->timers->now();
    if (now >= due) {
      closeConnection();
      return;
    }
    scheduleIdleCheck(due - now);
  }

  // With the lock held.
  void scheduleIdleCheck(Duration delay) {
    std::weak_ptr<AgentConnection> weak = weak_from_this();
    const std::uint64_t round = ++idleRound_;
    idle_ = shared_->timers->schedule(delay, Duration::zero(), [weak, round] {
      if (auto self = weak.lock()) self->checkIdle(round);
    });
  }

  // With the lock held. Watches the descriptor for the event thread; closes the connection if
  // that fails.
  bool watch(bool writable) {
    try {
      watch_ = shared_->events->watch(descriptor_.get(), writable,
                                      [self = shared_from_this(), writable] {
                                        writable ? self->onWritable() : self->onReadable();
                                      });
      return true;
    } catch (const std::exception&) {
      closeConnection();
      return false;
    }
  }

  // With the lock held.
  void cancelTimers() {
    for (auto* timer : {&heartbeat_, &deadline_, &idle_}) {
      if (*timer) shared_->timers->cancel(**timer);
      timer->reset();
    }
  }

  // With the lock held; every caller holds the connection, so dropping the watch cannot end it.
  void closeConnection() {
    state_ = State::closed;
    cancelTimers();
    if (watch_) shared_->events->unwatch(*watch_);
    watch_.reset();
    descriptor_.reset();
    reader_ = {};
    unsent_ = std::string();
  }

  UniqueFd descriptor_;
  const std::shared_ptr<const Shared> shared_;
  std::mutex lock_;
  State state_ = State::reading;
  DesktopAgentWire::Reader reader_;
  std::string unsent_;  // the reply line, while sending
  std::size_t sent_ = 0;
  Clock::time_point accepted_;
  Clock::time_point lastProgress_;  // the last byte received or sent
  std::optional<AgentSocketEvents::WatchId> watch_;
  std::optional<AgentSocketTimers::TimerId> heartbeat_;
  std::optional<AgentSocketTimers::TimerId> deadline_;
  std::optional<AgentSocketTimers::TimerId> idle_;
  std::uint64_t idleRound_ = 0;  // tells a stale idle check from the current one
};
void acceptReady(const std::shared_ptr<Accepting>& accepting);

// With the accepting lock held. Hands readiness of the listening socket to acceptReady.
bool watchAccepting(const std::shared_ptr<Accepting>& accepting) {
  std::weak_ptr<Accepting> weak = accepting;
  try {
    accepting->watch = accepting->shared->events->watch(accepting->descriptor.get(), false, [weak] {
      if (auto self = weak.lock()) acceptReady(self);
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// With the accepting lock held: a failure that would repeat at once (out of descriptors or
// memory) pauses accepting a little instead of spinning on it.
void pauseAccepting(const std::shared_ptr<Accepting>& accepting) {
  const Shared& shared = *accepting->shared;
  if (accepting->watch) shared.events->unwatch(*accepting->watch);
  accepting->watch.reset();
  std::weak_ptr<Accepting> weak = accepting;
  accepting->resume = shared.timers->schedule(kAcceptPause, Duration::zero(), [weak] {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard guard(self->lock);
    self->resume.reset();
    if (!self->stopped && !watchAccepting(self)) pauseAccepting(self);
  });
}

// On the event thread, whenever the listening socket is readable: accepts one connection
// without waiting (the watch reports the next) and starts it if it comes from this user; a
// failed accept is otherwise ignored.
void acceptReady(const std::shared_ptr<Accepting>& accepting) {
  UniqueFd connection;
  {
    std::lock_guard guard(accepting->lock);
    if (accepting->stopped || !accepting->watch) return;
    connection.reset(
        ::accept4(accepting->descriptor.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) {
        pauseAccepting(accepting);
      }
      return;
    }
  }
  // Nothing is read from or written to a foreign peer. The socket options of the blocking
  // reader are not set: every receive and send here is non-blocking, and the receive and send
  // time-outs are the connection's own timers.
  if (!peerIsUser(connection.get(), accepting->shared->user)) return;
  std::make_shared<AgentConnection>(std::move(connection), accepting->shared)->begin();
}

}  // namespace

nlohmann::json DesktopAgentListener::timeoutReply() {
  return {{"ok", false}, {"error", AgentReplyCode::RequestTimedOut}, {"retrySameOperation", true}};
}

DesktopAgentListener::DesktopAgentListener(std::string path, Duration heartbeatInterval,
                                           Duration responseDeadline, Receive receive,
                                           Environment environment)
    : path_(std::move(path)) {
  // A path that no address carries, even through its folder, has its own code; a long one is
  // bound through its folder, as the wire's client reaches it.
  try {
    const UnixSocketPlace place(path_, "agent socket");
  } catch (const std::system_error& error) {
    if (error.code().value() == ENAMETOOLONG)
      fail(AgentWireError::fileReadInvalidFileName, error.what());
  }
  auto accepting = std::make_shared<Accepting>();
  std::shared_ptr<AgentSocketEvents> events;
  // Every failure keeps the one code the agent's callers know, its step and errno in the text.
  try {
    accepting->descriptor = listenPrivately(path_, backlog, "agent socket");
    events = AgentSocketEvents::system();
  } catch (const std::exception& error) {
    if (accepting->descriptor) ::unlink(path_.c_str());  // bound, but nobody will listen
    fail(AgentWireError::fileWriteUnknown, error.what());
  }
  accepting->shared = std::make_shared<const Shared>(
      Shared{::geteuid(), heartbeatInterval, responseDeadline, std::move(receive),
             environment.timers ? std::move(environment.timers) : AgentSocketTimers::system(),
             std::move(events)});
  std::lock_guard guard(accepting->lock);
  if (!watchAccepting(accepting)) {
    ::unlink(path_.c_str());
    fail(AgentWireError::fileWriteUnknown, "watch agent socket");
  }
  accepting_ = std::move(accepting);
}

DesktopAgentListener::~DesktopAgentListener() { stop(); }

void DesktopAgentListener::stop() {
  if (!accepting_) return;
  {
    std::lock_guard guard(accepting_->lock);
    accepting_->stopped = true;
    const Shared& shared = *accepting_->shared;
    if (accepting_->watch) shared.events->unwatch(*accepting_->watch);
    if (accepting_->resume) shared.timers->cancel(*accepting_->resume);
    accepting_->watch.reset();
    accepting_->resume.reset();
    accepting_->descriptor.reset();
  }
  ::unlink(path_.c_str());
  accepting_.reset();
}

}  // namespace velmira
