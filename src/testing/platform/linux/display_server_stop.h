// For the lost-display tests: a display server that ends while the application waits for one of
// its answers, as when the compositor that runs XWayland goes away in the middle of a request.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>

#include "testing/platform/linux/gtk_waits.h"

namespace velmira::testing {

// Whether the main thread of `pid` is blocked in the X library's wait for a reply: a poll of
// one descriptor without a time-out (its main loop polls several, with one).
inline bool waitsForAnXReply(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  std::string number, fds, count, timeout;
  in >> number >> fds >> count >> timeout;
  return number == "7" && count == "0x1" &&
         (timeout == "0xffffffff" || timeout == "0xffffffffffffffff");
}

// The path of the reopen channel that `pid` listens on (a socket named "*.reopen"), or empty.
inline std::string reopenChannelOf(pid_t pid) {
  std::set<std::string> inodes;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(fds, error)) {
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::ifstream table("/proc/net/unix");
  for (std::string line; std::getline(table, line);) {
    std::istringstream fields(line);
    std::string slot, references, protocol, flags, type, state, inode, path;
    fields >> slot >> references >> protocol >> flags >> type >> state >> inode >> path;
    if (!inodes.contains(inode) || !path.ends_with(".reopen")) continue;
    // A long path is bound through a folder the process holds: reached through its descriptor.
    constexpr std::string_view own = "/proc/self/";
    if (path.starts_with(own))
      path = "/proc/" + std::to_string(pid) + "/" + path.substr(own.size());
    return path;
  }
  return {};
}

// Hands `pid` a reopen request, as a second start does, without waiting for its answer.
inline bool askToShowAgain(pid_t pid) {
  const std::string path = reopenChannelOf(pid);
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  constexpr std::string_view request = "reopen\n";
  const bool sent = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                    ::write(fd, request.data(), request.size()) == ssize_t(request.size());
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
  return sent;
}

// Stops the display server `server`, then has `client` show its workspace again (through its
// reopen channel, as a second start does: the show asks the server for its time), and waits
// until `client` waits for that answer; false when it does not within the limit. The server is
// then to be killed, never continued.
inline bool stopServerUnderARequest(pid_t server, pid_t client) {
  if (::kill(server, SIGSTOP) != 0) return false;
  if (!askToShowAgain(client)) return false;
  using namespace std::chrono_literals;
  return runUntil([&] { return waitsForAnXReply(client); }, 10s);
}

}  // namespace velmira::testing
