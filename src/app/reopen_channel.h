// Starting the application again while it runs is the user's way of asking for its workspace:
// the second launch hands the running instance a reopen request over a Unix socket beside the
// single-instance lock (in the user's private temporary folder), waits for the instance to
// acknowledge it, then ends. Only this user's processes are heard, and only the one fixed
// request.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/main_queue.h"
#include "common/unique_fd.h"

namespace velmira {

// The whole of a request: these bytes, then the end of the stream.
inline constexpr std::string_view kReopenRequest = "reopen\n";
// The instance's answer once it has acted on a request; only then was the request delivered.
inline constexpr std::string_view kReopenAcknowledgement = "shown\n";
// A client that has not finished its request by then is dropped unheard.
inline constexpr std::chrono::seconds kReopenRequestLimit{2};
// Connections held at once. A client whose request is complete when it is accepted is served
// there and then; otherwise a further connection displaces the oldest, so that clients that
// connect and send nothing cannot shut out a start.
inline constexpr std::size_t kReopenConnectionLimit = 4;
// How long a start waits for the acknowledgement: the instance may still be loading, its
// queue holding the request until its loop runs.
inline constexpr std::chrono::seconds kReopenAcknowledgementLimit{20};

// The channel's socket for the lock file `lockFile` ("<identifier>.lock" → "<identifier>.reopen").
std::filesystem::path reopenChannelPath(const std::filesystem::path& lockFile);

// A listening socket at `path` (created 0600, close-on-exec, non-blocking) whose queue holds
// requests until a ReopenListener serves them: a launcher makes it together with the lock, so
// a start during the load is heard once the loop runs. The caller holds the single-instance
// lock, so what this user left there (a socket, a link, a FIFO, a file) is stale and is
// replaced; anything else (another user's item, a folder) is left alone and std::system_error
// is thrown, as it is when the path's file name is too long for a socket address or the
// socket cannot be made. A path too long for an address is bound through its folder.
UniqueFd listenOnReopenChannel(const std::filesystem::path& path);

// The listening socket a launcher made and handed over as the inherited descriptor `fd`:
// adopted (close-on-exec and non-blocking again) only when it is a listening Unix stream
// socket bound at `path` and a socket of this user lies there; otherwise none, and `fd` is
// left alone. For a path too long for an address the socket's name tells only that it was
// bound through a folder under `path`'s file name (see UnixSocketPlace), and that is checked.
std::optional<UniqueFd> adoptReopenChannel(int fd, const std::filesystem::path& path);

// The running instance's side: listens while it exists, on the main queue, without blocking.
class ReopenListener {
 public:
  // Listens at `path` (see listenOnReopenChannel, whose errors it throws). `reopen` runs on
  // the main queue once per accepted request.
  ReopenListener(MainQueue& queue, std::filesystem::path path, std::function<void()> reopen);
  // Serves `listening`, the socket listenOnReopenChannel made at `path`.
  ReopenListener(MainQueue& queue, std::filesystem::path path, UniqueFd listening,
                 std::function<void()> reopen);
  // Stops listening and removes the socket (if it is still the one made here).
  ~ReopenListener();
  ReopenListener(const ReopenListener&) = delete;
  ReopenListener& operator=(const ReopenListener&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  struct Connection {
    UniqueFd fd;
    std::string received;
    MainQueue::WatchId watch = 0;
    MainQueue::TimerId deadline = 0;
  };
  enum class Progress { waiting, request, refused };
  bool acceptReady();
  bool readReady(std::uint64_t id);
  Progress readAvailable(Connection& connection);
  // Acts on a finished connection: the request's reopen, then its acknowledgement.
  void finish(std::uint64_t id, Progress progress, bool watching);
  void drop(std::uint64_t id, bool watching);

  MainQueue& queue_;
  std::filesystem::path path_;
  std::function<void()> reopen_;
  UniqueFd listening_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  MainQueue::WatchId watch_ = 0;
  std::uint64_t nextId_ = 1;
  std::map<std::uint64_t, Connection> connections_;
};

// What a start says when the running instance did not take its request.
inline constexpr std::string_view kReopenNotDelivered =
    "Velmira is already running, but it did not take the request to show its workspace.\n";

// The second launch's side: hands the instance listening at `path` the reopen request and
// waits up to `limit` for its acknowledgement. True only when it came. False, with nothing
// sent, when nothing listens there (a stale socket), when the listener is another user's
// process, or when its queue is full; false too when the instance closes the connection
// without acknowledging or `limit` passes first.
bool sendReopenRequest(const std::filesystem::path& path,
                       std::chrono::milliseconds limit = kReopenAcknowledgementLimit);

}  // namespace velmira
