#include "agent/desktop_agent_listener.h"

#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

namespace velmira {

struct DesktopAgentListener::Shared {
  Duration heartbeatInterval;
  Duration responseDeadline;
  Receive receive;
  Environment environment;
};

namespace {

[[noreturn]] void fail(AgentWireError error) { throw std::system_error(make_error_code(error)); }

// The pending reply of one connection. Heartbeat, deadline and reply are serialised by `lock`;
// the first of reply and deadline writes its record, the other finds `completed` (or a reply
// already on its way). Only the completion handed to `receive` holds it strongly: timers hold
// it weakly, so once the reply is written and the completion dropped, late timers do nothing.
class DesktopAgentResponse : public std::enable_shared_from_this<DesktopAgentResponse> {
 public:
  DesktopAgentResponse(UniqueFd descriptor, std::shared_ptr<AgentSocketTimers> timers)
      : descriptor_(std::move(descriptor)), timers_(std::move(timers)) {}

  ~DesktopAgentResponse() {
    // Dropped without a reply: end the connection and its timers.
    std::lock_guard guard(lock_);
    if (!completed_) closeConnection();
  }

  // Starts the heartbeat and the deadline, both counted from now.
  void start(Duration interval, Duration deadline) {
    std::weak_ptr<DesktopAgentResponse> weak = weak_from_this();
    std::lock_guard guard(lock_);
    heartbeat_ = timers_->schedule(interval, interval, [weak] {
      if (auto self = weak.lock()) self->beat();
    });
    deadline_ = timers_->schedule(deadline, Duration::zero(), [weak] {
      if (auto self = weak.lock()) self->finish(DesktopAgentListener::timeoutReply());
    });
  }

  // The completion: writes the reply at once on the calling thread when that cannot block (the
  // lock is free and the socket takes the whole line), else leaves the rest to a worker. Saves
  // a thread hand-off per call without ever blocking the caller (the main thread).
  void answer(nlohmann::json reply) {
    std::unique_lock guard(lock_, std::try_to_lock);
    if (!guard.owns_lock()) {  // a heartbeat is being sent: queue behind it
      AgentSocketWorkers::shared().submit(
          [self = shared_from_this(), reply = std::move(reply)] { self->finish(reply); });
      return;
    }
    if (completed_ || sending_) return;
    try {
      unsent_ = DesktopAgentWire::encode(reply);
    } catch (const std::exception&) {
      closeConnection();  // no wire form: the connection ends without a reply
      return;
    }
    const ssize_t sent =
        ::send(descriptor_.get(), unsent_.data(), unsent_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(unsent_.size()) ||
        (sent <= 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
      closeConnection();
      return;
    }
    // From here no heartbeat or deadline may write between the reply's bytes.
    sending_ = true;
    unsent_.erase(0, sent > 0 ? static_cast<std::size_t>(sent) : 0);
    AgentSocketWorkers::shared().submit([self = shared_from_this()] { self->sendRest(); });
  }

  void finish(const nlohmann::json& reply) {
    std::lock_guard guard(lock_);
    if (completed_ || sending_) return;
    try {
      DesktopAgentWire::write(reply, descriptor_.get());
    } catch (const std::exception&) {
      // The peer is gone or the reply has no wire form: the connection ends either way.
    }
    closeConnection();
  }

 private:
  void sendRest() {
    std::lock_guard guard(lock_);
    std::string_view rest = unsent_;
    while (!completed_ && !rest.empty()) {
      const ssize_t n = ::send(descriptor_.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // peer gone or send time-out: the failure is ignored
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!completed_) closeConnection();
  }

  void beat() {
    std::lock_guard guard(lock_);
    if (completed_ || sending_) return;
    const char space = ' ';
    if (::send(descriptor_.get(), &space, 1, MSG_NOSIGNAL) != 1) closeConnection();
  }

  // With the lock held.
  void closeConnection() {
    completed_ = true;
    if (heartbeat_) timers_->cancel(*heartbeat_);
    if (deadline_) timers_->cancel(*deadline_);
    heartbeat_.reset();
    deadline_.reset();
    descriptor_.reset();
    unsent_ = std::string();
  }

  UniqueFd descriptor_;
  std::mutex lock_;
  bool completed_ = false;
  bool sending_ = false;  // a reply is partly written; a worker sends `unsent_`
  std::string unsent_;
  std::optional<AgentSocketTimers::TimerId> heartbeat_;
  std::optional<AgentSocketTimers::TimerId> deadline_;
  std::shared_ptr<AgentSocketTimers> timers_;
};

bool peerIsThisUser(int fd) {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return length == sizeof credentials && credentials.uid == ::getuid();
}

// One accepted connection, on a worker thread: peer check, request, pending reply, receive.
void serveConnection(UniqueFd connection,
                     const std::shared_ptr<const DesktopAgentListener::Shared>& shared) {
  if (!peerIsThisUser(connection.get())) return;  // closed unread and unanswered
  DesktopAgentWire::configure(connection.get(), shared->environment.socketTimeout);
  nlohmann::json request;
  try {
    request = DesktopAgentWire::read(connection.get());
  } catch (const std::exception&) {
    return;
  }
  auto response =
      std::make_shared<DesktopAgentResponse>(std::move(connection), shared->environment.timers);
  response->start(shared->heartbeatInterval, shared->responseDeadline);
  DesktopAgentListener::Completion completion = [response](nlohmann::json reply) {
    response->answer(std::move(reply));
  };
  shared->receive(std::move(request), std::move(completion));
}

}  // namespace

nlohmann::json DesktopAgentListener::timeoutReply() {
  return {{"ok", false}, {"error", AgentReplyCode::RequestTimedOut}, {"retrySameOperation", true}};
}

DesktopAgentListener::DesktopAgentListener(std::string path, Duration heartbeatInterval,
                                           Duration responseDeadline, Receive receive,
                                           Environment environment)
    : path_(std::move(path)) {
  if (!environment.timers) environment.timers = AgentSocketTimers::system();
  descriptor_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!descriptor_) fail(AgentWireError::fileWriteUnknown);
  socklen_t length = 0;
  const sockaddr_un address = DesktopAgentWire::address(path_, &length);
  // A socket file bind made stays behind a later failure; the next connect removes it as stale.
  if (::bind(descriptor_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(descriptor_.get(), backlog) != 0) {
    fail(AgentWireError::fileWriteUnknown);
  }
  shared_ = std::make_shared<const Shared>(
      Shared{heartbeatInterval, responseDeadline, std::move(receive), std::move(environment)});
  acceptThread_ = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "agent-accept");
    acceptConnections();
  });
}

DesktopAgentListener::~DesktopAgentListener() { stop(); }

void DesktopAgentListener::stop() {
  if (!acceptThread_.joinable()) return;
  // Shutting the listening socket down wakes the blocked accept (it fails with EINVAL).
  stopping_ = true;
  ::shutdown(descriptor_.get(), SHUT_RDWR);
  acceptThread_.join();
  descriptor_.reset();
  ::unlink(path_.c_str());
}

// One blocking accept per connection: the thread never reads from a client, and a connection
// costs it one system call and one hand-off.
void DesktopAgentListener::acceptConnections() {
  while (!stopping_) {
    UniqueFd connection(::accept4(descriptor_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!connection) {
      // A failed accept is ignored. One that is not a passing event (out of descriptors or
      // memory, say) waits a little instead of spinning on the same failure.
      if (errno != EINTR && errno != ECONNABORTED && !stopping_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    AgentSocketWorkers::shared().submit(
        [shared = shared_, fd = std::make_shared<UniqueFd>(std::move(connection))] {
          serveConnection(std::move(*fd), shared);
        });
  }
}

}  // namespace velmira
