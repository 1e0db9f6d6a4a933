#include "agent/desktop_agent_listener.h"

#include <poll.h>
#include <sys/eventfd.h>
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
// the first of reply and deadline writes its record, the other finds `completed`. Only the
// completion handed to `receive` holds it strongly: timers hold it weakly, so once the reply is
// written and the completion dropped, late timers do nothing.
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

  void finish(const nlohmann::json& reply) {
    std::lock_guard guard(lock_);
    if (completed_) return;
    try {
      DesktopAgentWire::write(reply, descriptor_.get());
    } catch (const std::exception&) {
      // The peer is gone or the reply has no wire form: the connection ends either way.
    }
    closeConnection();
  }

 private:
  void beat() {
    std::lock_guard guard(lock_);
    if (completed_) return;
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
  }

  UniqueFd descriptor_;
  std::mutex lock_;
  bool completed_ = false;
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
    AgentSocketWorkers::shared().submit(
        [response, reply = std::move(reply)] { response->finish(reply); });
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
  // Non-blocking so that one wake-up drains every queued connection; accepted sockets block.
  descriptor_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!descriptor_) fail(AgentWireError::fileWriteUnknown);
  socklen_t length = 0;
  const sockaddr_un address = DesktopAgentWire::address(path_, &length);
  // A socket file bind made stays behind a later failure; the next connect removes it as stale.
  if (::bind(descriptor_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      ::chmod(path_.c_str(), 0600) != 0 || ::listen(descriptor_.get(), backlog) != 0) {
    fail(AgentWireError::fileWriteUnknown);
  }
  wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake_) fail(AgentWireError::fileWriteUnknown);
  shared_ = std::make_shared<const Shared>(
      Shared{heartbeatInterval, responseDeadline, std::move(receive), std::move(environment)});
  acceptThread_ = std::thread([this] { acceptConnections(); });
}

DesktopAgentListener::~DesktopAgentListener() { stop(); }

void DesktopAgentListener::stop() {
  if (!acceptThread_.joinable()) return;
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof one);
  acceptThread_.join();
  descriptor_.reset();
  wake_.reset();
  ::unlink(path_.c_str());
}

void DesktopAgentListener::acceptConnections() {
  pollfd watched[2] = {{descriptor_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
  int pause = -1;  // after a failed accept for want of resources, retry only after a while
  for (;;) {
    watched[0].events = pause < 0 ? POLLIN : 0;
    const int ready = ::poll(watched, 2, pause);
    if (ready < 0 && errno != EINTR) return;
    if (watched[1].revents != 0) return;
    pause = -1;
    for (;;) {
      UniqueFd connection(::accept4(descriptor_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) pause = 50;
        break;
      }
      AgentSocketWorkers::shared().submit(
          [shared = shared_, fd = std::make_shared<UniqueFd>(std::move(connection))] {
            serveConnection(std::move(*fd), shared);
          });
    }
  }
}

}  // namespace velmira
