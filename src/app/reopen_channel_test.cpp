#include "app/reopen_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>

#include "common/manual_queue.h"
#include "testing/as_user.h"
#include "testing/listening_socket.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using testing::TempDir;
using namespace std::chrono_literals;

sockaddr_un addressOf(const std::filesystem::path& path, socklen_t& length) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  length = sizeof address;
  return address;
}

UniqueFd connectTo(const std::filesystem::path& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  const sockaddr_un address = addressOf(path, length);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return UniqueFd();
  return fd;
}

// True once the listener has closed `client` (end of stream or reset), without waiting.
bool closedByPeer(int client) {
  pollfd p{client, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  return ::recv(client, &byte, 1, MSG_DONTWAIT) <= 0;
}

class ReopenChannelTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReopenListener> listen() {
    return std::make_unique<ReopenListener>(queue, path, [this] { ++reopens; });
  }
  // Serves whatever the clients have sent so far (accept, then reads to the end).
  void serve() {
    for (int round = 0; round < 8; ++round) queue.pollWatches();
  }
  // A start's request, from another thread (a start waits for the answer), while the queue
  // serves the channel: whether the start was told it was delivered.
  bool sendServed() {
    auto sent = std::async(std::launch::async, [this] { return sendReopenRequest(path, 10s); });
    while (sent.wait_for(1ms) != std::future_status::ready) queue.pollWatches();
    return sent.get();
  }

  // The channel's socket is a socket, the user's alone.
  void expectPrivateSocket() const {
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }

  TempDir dir;
  std::filesystem::path path = reopenChannelPath(dir / "app.velmira.desktop.lock");
  ManualQueue queue;
  int reopens = 0;
};

TEST_F(ReopenChannelTest, ARequestReachesTheRunningInstanceOverAPrivateSocket) {
  EXPECT_EQ(path, dir / "app.velmira.desktop.reopen");
  auto listener = listen();
  expectPrivateSocket();

  EXPECT_TRUE(sendServed());
  EXPECT_TRUE(sendServed());
  EXPECT_EQ(reopens, 2);

  listener.reset();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_FALSE(sendReopenRequest(path));  // nobody listens: nothing to hand the request to
}

TEST_F(ReopenChannelTest, OnlyTheExactRequestIsHeard) {
  auto listener = listen();
  const std::string refused[] = {"",
                                 "reopen",
                                 "reopen\n\n",
                                 "REOPEN\n",
                                 "reopen\nshow\n",
                                 " reopen\n",
                                 std::string(4096, 'r')};
  for (const auto& bytes : refused) {
    UniqueFd client = connectTo(path);
    ASSERT_TRUE(client);
    ASSERT_EQ(::send(client.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT),
              static_cast<ssize_t>(bytes.size()));
    ::shutdown(client.get(), SHUT_WR);
    serve();
    EXPECT_TRUE(closedByPeer(client.get())) << bytes;
  }
  EXPECT_EQ(reopens, 0);
  // Bad clients cost the channel nothing.
  EXPECT_TRUE(sendServed());
  EXPECT_EQ(reopens, 1);
}

// Clients that connect and send nothing (or never finish) neither keep a start from being
// served nor stay beyond the request limit.
TEST_F(ReopenChannelTest, IdleClientsNeitherShutOutAStartNorStay) {
  auto listener = listen();
  std::vector<UniqueFd> idle;
  for (std::size_t i = 0; i < kReopenConnectionLimit; ++i) {
    idle.push_back(connectTo(path));
    ASSERT_TRUE(idle.back());
  }
  ASSERT_EQ(::send(idle[0].get(), "reop", 4, MSG_NOSIGNAL), 4);
  serve();
  for (const auto& client : idle) EXPECT_FALSE(closedByPeer(client.get()));
  EXPECT_TRUE(sendServed());
  EXPECT_EQ(reopens, 1);

  // One more slow client takes the place of the oldest.
  UniqueFd late = connectTo(path);
  ASSERT_TRUE(late);
  serve();
  EXPECT_TRUE(closedByPeer(idle[0].get()));
  EXPECT_FALSE(closedByPeer(late.get()));

  // A request unfinished at the limit is not heard, even if it is completed afterwards.
  ASSERT_EQ(::send(late.get(), "reop", 4, MSG_NOSIGNAL), 4);
  queue.advance(kReopenRequestLimit);
  EXPECT_TRUE(closedByPeer(late.get()));
  for (std::size_t i = 1; i < idle.size(); ++i) EXPECT_TRUE(closedByPeer(idle[i].get()));
  ::send(late.get(), "en\n", 3, MSG_NOSIGNAL);
  late.reset();
  idle.clear();
  serve();
  EXPECT_EQ(reopens, 1);
}

// Delivered means answered: a request left in the queue of an instance that never serves it,
// or one read and closed unanswered, was not delivered.
TEST_F(ReopenChannelTest, OnlyAnAnsweredRequestCountsAsDelivered) {
  {
    UniqueFd neverServed = listenOnReopenChannel(path);
    EXPECT_FALSE(sendReopenRequest(path, 200ms));
  }
  std::filesystem::remove(path);
  UniqueFd silent = testing::listenUnixSocket(path.native());
  ASSERT_TRUE(silent);
  auto sent = std::async(std::launch::async, [this] { return sendReopenRequest(path, 10s); });
  UniqueFd connection(::accept4(silent.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(connection);
  std::string received;
  char buffer[64];
  for (ssize_t got; (got = ::recv(connection.get(), buffer, sizeof buffer, 0)) > 0;)
    received.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(received, kReopenRequest);
  connection.reset();
  EXPECT_FALSE(sent.get());
}

// What this user left at the name is stale (the caller holds the lock): a socket of an instance
// that was killed, or a link, FIFO or file. A folder is never removed.
TEST_F(ReopenChannelTest, WhatTheUserLeftIsReplacedAndAFolderIsLeftAlone) {
  {
    UniqueFd stale = testing::bindUnixSocket(path.native());
    ASSERT_TRUE(stale);
  }
  EXPECT_FALSE(sendReopenRequest(path));
  const std::function<void()> plant[] = {
      [] {},  // the stale socket above
      [&] { std::filesystem::create_symlink(dir / "elsewhere", path); },
      [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
      [&] { testing::writeFile(path, "left"); },
  };
  for (const auto& each : plant) {
    each();
    {
      auto listener = listen();
      EXPECT_TRUE(sendServed());
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  }
  EXPECT_EQ(reopens, 4);
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));

  std::filesystem::create_directory(path);
  EXPECT_THROW(listen(), std::system_error);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_FALSE(sendReopenRequest(path));
  std::filesystem::remove(path);

  EXPECT_THROW(ReopenListener(queue, dir / std::string(120, 'x'), [] {}), std::system_error);
  EXPECT_FALSE(sendReopenRequest(dir / std::string(120, 'x')));
}

// A long home puts the socket beyond what a socket address holds: it is still made, cleared
// of what was left there, served and handed over, in that folder and nowhere else.
TEST_F(ReopenChannelTest, ASocketPathLongerThanAnAddressIsServedInItsFolder) {
  const auto folder = dir / std::string(120, 'h');
  std::filesystem::create_directory(folder);
  path = reopenChannelPath(folder / "app.velmira.desktop.lock");
  ASSERT_GT(path.native().size(), sizeof(sockaddr_un::sun_path));
  testing::writeFile(path, "left");
  {
    auto listener = listen();
    expectPrivateSocket();
    EXPECT_TRUE(sendServed());
    EXPECT_EQ(reopens, 1);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_FALSE(sendReopenRequest(path));

  UniqueFd made = listenOnReopenChannel(path);
  auto start = std::async(std::launch::async, [this] { return sendReopenRequest(path, 30s); });
  UniqueFd elsewhere = testing::listenUnixSocket((dir / "app.velmira.desktop.reopen").native());
  EXPECT_FALSE(adoptReopenChannel(elsewhere.get(), path));
  auto adopted = adoptReopenChannel(made.release(), path);
  ASSERT_TRUE(adopted);
  ReopenListener listener(queue, path, std::move(*adopted), [this] { ++reopens; });
  while (start.wait_for(1ms) != std::future_status::ready) queue.pollWatches();
  EXPECT_TRUE(start.get());
  EXPECT_EQ(reopens, 2);
}

// A launcher makes the socket with the lock and hands it over: starts that come before the
// loop runs (many at once) wait in its queue and are heard then.
TEST_F(ReopenChannelTest, AHandedSocketKeepsWhatArrivedBeforeTheLoopRan) {
  UniqueFd made = listenOnReopenChannel(path);
  std::vector<std::future<bool>> starts;
  for (int start = 0; start < 20; ++start)
    starts.push_back(
        std::async(std::launch::async, [this] { return sendReopenRequest(path, 30s); }));
  ASSERT_EQ(::fcntl(made.get(), F_SETFD, 0), 0);  // as the launcher passes it on

  // Only that socket, as the path names it, is adopted.
  UniqueFd unbound(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd elsewhere = testing::listenUnixSocket((dir / "other.reopen").native());
  testing::writeFile(dir / "file", "");
  UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  for (const int fd : {unbound.get(), elsewhere.get(), file.get(), -1})
    EXPECT_FALSE(adoptReopenChannel(fd, path)) << fd;

  const int fd = made.release();
  auto adopted = adoptReopenChannel(fd, path);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // never passed on again
  {
    ReopenListener listener(queue, path, std::move(*adopted), [this] { ++reopens; });
    for (auto& start : starts) {
      while (start.wait_for(1ms) != std::future_status::ready) queue.pollWatches();
      EXPECT_TRUE(start.get());
    }
    EXPECT_EQ(reopens, 20);
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
}

TEST_F(ReopenChannelTest, AnotherUsersListenerOrClientIsIgnored) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to listen and connect as another user)");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);

  // Another user's listener at the path: the request is not handed to it.
  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(testing::kNobody) != 0 || ::setuid(testing::kNobody) != 0) ::_exit(10);
    UniqueFd server = testing::listenUnixSocket(path.native());
    if (!server) ::_exit(11);
    if (::write(ready[1], "r", 1) != 1) ::_exit(12);
    pollfd p{server.get(), POLLIN, 10'000};
    if (::poll(&p, 1, 10'000) != 1) ::_exit(13);
    UniqueFd connection(::accept(server.get(), nullptr, nullptr));
    timeval limit{5, 0};
    ::setsockopt(connection.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char byte;
    ::_exit(::recv(connection.get(), &byte, 1, 0) == 0 ? 0 : 14);  // closed with nothing sent
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  EXPECT_FALSE(sendReopenRequest(path));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  // That user's socket is not ours to replace.
  EXPECT_THROW(listen(), std::system_error);
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  std::filesystem::remove(path);

  // Another user's request, even where the socket's mode would let it through.
  auto listener = listen();
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  EXPECT_EQ(testing::runAsUser([&] { return sendReopenRequest(path, 500ms) ? 0 : 1; }), 1);
  const int sent = testing::runAsUser([&] {
    UniqueFd client = connectTo(path);
    if (!client) return 1;
    return ::send(client.get(), kReopenRequest.data(), kReopenRequest.size(), MSG_NOSIGNAL) ==
                   static_cast<ssize_t>(kReopenRequest.size())
               ? 0
               : 2;
  });
  EXPECT_EQ(sent, 0);
  serve();
  EXPECT_EQ(reopens, 0);
}

}  // namespace
}  // namespace velmira
