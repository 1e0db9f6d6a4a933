#include "app/reopen_channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <system_error>

#include "common/main_queue.h"
#include "common/peer_credentials.h"
#include "common/private_listener.h"
#include "common/unix_socket_address.h"

namespace velmira {

namespace {

// Starts that arrive before the loop runs (or many at once) wait here, not at the door.
constexpr int kBacklog = 64;

constexpr std::string_view kName = "reopen channel";

// What a socket the launcher bound at `path` reports as its name: the path itself, or, for a
// path too long for an address, the launcher's "/proc/self/fd/<folder>/<file name>".
bool boundAt(const sockaddr_un& bound, socklen_t boundLength, const std::filesystem::path& path) {
  if (boundLength <= offsetof(sockaddr_un, sun_path)) return false;
  const std::size_t room = boundLength - offsetof(sockaddr_un, sun_path);
  const std::string_view name(bound.sun_path, ::strnlen(bound.sun_path, room));
  socklen_t length = 0;
  if (unixSocketAddress(path.native(), sizeof bound.sun_path, length)) return name == path.native();
  constexpr std::string_view prefix = "/proc/self/fd/";
  if (!name.starts_with(prefix)) return false;
  const std::string_view rest = name.substr(prefix.size());
  const std::size_t slash = rest.find('/');
  return slash != 0 && slash != std::string_view::npos &&
         rest.substr(0, slash).find_first_not_of("0123456789") == std::string_view::npos &&
         rest.substr(slash + 1) == path.filename().native();
}

bool peerIsThisUser(int fd) { return peerIsUser(fd, ::geteuid()); }

}  // namespace

std::filesystem::path reopenChannelPath(const std::filesystem::path& lockFile) {
  auto path = lockFile;
  path.replace_extension(".reopen");
  return path;
}

UniqueFd listenOnReopenChannel(const std::filesystem::path& path) {
  // Made first, so that nothing is removed for a path that cannot serve, and the stale item is
  // cleared in the very folder the socket is bound in.
  const UnixSocketPlace place(path, kName);
  // The caller holds the lock, so anything of this user's but a folder is stale here.
  removeStaleSocket(place, StaleSocketItems::allButFolders, kName);
  return listenPrivately(place, kBacklog, kName);
}

std::optional<UniqueFd> adoptReopenChannel(int fd, const std::filesystem::path& path) {
  int type = 0, listening = 0;
  socklen_t size = sizeof type;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_STREAM)
    return std::nullopt;
  size = sizeof listening;
  if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
    return std::nullopt;
  sockaddr_un bound{};
  socklen_t boundLength = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength) != 0 ||
      bound.sun_family != AF_UNIX || boundLength > sizeof bound ||
      !boundAt(bound, boundLength, path))
    return std::nullopt;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid())
    return std::nullopt;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0)
    return std::nullopt;
  return UniqueFd(fd);
}

ReopenListener::ReopenListener(MainQueue& queue, std::filesystem::path path,
                               std::function<void()> reopen)
    : ReopenListener(queue, path, listenOnReopenChannel(path), std::move(reopen)) {}

ReopenListener::ReopenListener(MainQueue& queue, std::filesystem::path path, UniqueFd listening,
                               std::function<void()> reopen)
    : queue_(queue),
      path_(std::move(path)),
      reopen_(std::move(reopen)),
      listening_(std::move(listening)) {
  struct stat info {};
  if (::lstat(path_.c_str(), &info) != 0) throwErrno("inspect reopen channel");
  device_ = info.st_dev;
  inode_ = info.st_ino;
  watch_ = queue_.watchReadable(listening_.get(), [this] { return acceptReady(); });
}

ReopenListener::~ReopenListener() {
  queue_.unwatch(watch_);
  for (auto& [id, connection] : connections_) {
    queue_.unwatch(connection.watch);
    queue_.cancel(connection.deadline);
  }
  // A later instance may already have replaced a socket removed by hand: leave that one.
  struct stat info {};
  if (::lstat(path_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
}

bool ReopenListener::acceptReady() {
  UniqueFd accepted(::accept4(listening_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
  if (!accepted) {
    // Nothing to accept after all, or a client that gave up: wait for the next one. Anything
    // else would repeat at once (out of descriptors): stop listening rather than spin on it.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR;
  }
  if (!peerIsThisUser(accepted.get())) return true;  // closed unread
  const std::uint64_t id = nextId_++;
  Connection& connection = connections_[id];
  connection.fd = std::move(accepted);
  // A start sends its whole request before it is accepted: served at once, it holds no place.
  if (const Progress progress = readAvailable(connection); progress != Progress::waiting) {
    finish(id, progress, false);
    return true;
  }
  if (connections_.size() > kReopenConnectionLimit) drop(connections_.begin()->first, true);
  connection.watch =
      queue_.watchReadable(connection.fd.get(), [this, id] { return readReady(id); });
  connection.deadline = queue_.after(kReopenRequestLimit, [this, id] { drop(id, true); });
  return true;
}

bool ReopenListener::readReady(std::uint64_t id) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return false;
  const Progress progress = readAvailable(found->second);
  if (progress == Progress::waiting) return true;
  finish(id, progress, false);
  return false;
}

ReopenListener::Progress ReopenListener::readAvailable(Connection& connection) {
  for (;;) {
    // One byte more than a request may hold tells an overlong one.
    char buffer[kReopenRequest.size() + 1];
    const std::size_t room = sizeof buffer - connection.received.size();
    const ssize_t got = ::recv(connection.fd.get(), buffer, room, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Progress::waiting;
    if (got == 0 && connection.received == kReopenRequest) return Progress::request;
    if (got <= 0) return Progress::refused;
    connection.received.append(buffer, static_cast<std::size_t>(got));
    if (!kReopenRequest.starts_with(connection.received)) return Progress::refused;
  }
}

void ReopenListener::finish(std::uint64_t id, Progress progress, bool watching) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  UniqueFd client = std::move(found->second.fd);
  drop(id, watching);
  if (progress != Progress::request) return;
  // Acknowledged once acted on: a start that ends with success was served.
  if (reopen_) reopen_();
  ::send(client.get(), kReopenAcknowledgement.data(), kReopenAcknowledgement.size(),
         MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ReopenListener::drop(std::uint64_t id, bool watching) {
  auto found = connections_.find(id);
  if (found == connections_.end()) return;
  if (watching && found->second.watch != 0) queue_.unwatch(found->second.watch);
  if (found->second.deadline != 0) queue_.cancel(found->second.deadline);
  connections_.erase(found);
}

bool sendReopenRequest(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::optional<UnixSocketPlace> place;
  try {
    place.emplace(path, kName);
  } catch (const std::system_error&) {
    return false;
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  // A stale socket refuses the connection; a listener whose queue is full answers EAGAIN.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&place->address()), place->length()) !=
      0)
    return false;
  // The listener's credentials, as the kernel recorded them when it listened.
  if (!peerIsThisUser(fd.get())) return false;
  const ssize_t sent =
      ::send(fd.get(), kReopenRequest.data(), kReopenRequest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (sent != static_cast<ssize_t>(kReopenRequest.size()) || ::shutdown(fd.get(), SHUT_WR) != 0)
    return false;
  // A request sits in the socket's buffer whether or not anyone will read it: only the
  // instance's answer tells that it was taken.
  std::string answer;
  while (answer.size() < kReopenAcknowledgement.size()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() < 0) return false;
    pollfd ready{fd.get(), POLLIN, 0};
    const int polled =
        ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
    if (polled < 0 && errno != EINTR) return false;
    if (polled <= 0) continue;
    char buffer[kReopenAcknowledgement.size()];
    const ssize_t got =
        ::recv(fd.get(), buffer, kReopenAcknowledgement.size() - answer.size(), MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (got <= 0) return false;
    answer.append(buffer, static_cast<std::size_t>(got));
  }
  return answer == kReopenAcknowledgement;
}

}  // namespace velmira
