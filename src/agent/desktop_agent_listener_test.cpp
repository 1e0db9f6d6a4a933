#include "agent/desktop_agent_listener.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "agent/manual_socket_timers.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::size_t openDescriptors() {
  std::size_t count = 0;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (::readdir(dir) != nullptr) ++count;
    ::closedir(dir);
  }
  return count;
}

UniqueFd connectTo(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  const auto address = DesktopAgentWire::address(path, &length);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
    return UniqueFd();
  DesktopAgentWire::configure(fd.get(), 10s);
  return fd;
}

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Bytes already waiting, without blocking.
std::string readAvailable(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// A listener on virtual-time timers whose `receive` parks every request until the test answers.
class ListenerTest : public ::testing::Test {
 protected:
  void start(Duration socketTimeout = 10s) {
    listener = std::make_unique<DesktopAgentListener>(
        path, DesktopAgentListener::defaultHeartbeatInterval,
        DesktopAgentListener::defaultResponseDeadline,
        [this](json request, DesktopAgentListener::Completion completion) {
          std::lock_guard lock(mutex);
          parked.push_back({std::move(request), std::move(completion)});
          arrived.notify_all();
        },
        DesktopAgentListener::Environment{socketTimeout, timers});
  }

  // Waits until `count` requests have arrived.
  bool waitForRequests(std::size_t count, Duration limit = 30s) {
    std::unique_lock lock(mutex);
    return arrived.wait_for(lock, limit, [&] { return parked.size() >= count; });
  }

  struct Parked {
    json request;
    DesktopAgentListener::Completion completion;
  };

  testing::TempDir dir;
  std::string path = (dir / "agent.sock").string();
  std::shared_ptr<ManualSocketTimers> timers = std::make_shared<ManualSocketTimers>();
  std::unique_ptr<DesktopAgentListener> listener;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Parked> parked;
};

const json kReply = {{"ok", true}, {"value", "a/b"}};
const std::string kReplyLine = "{\"ok\":true,\"value\":\"a\\/b\"}\n";
const std::string kTimeoutLine =
    "{\"error\":\"REQUEST_TIMED_OUT\",\"ok\":false,\"retrySameOperation\":true}\n";

TEST_F(ListenerTest, AnswersOneRequestPerConnectionOnAPrivateSocket) {
  start();
  struct stat info {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  std::thread client([&] {
    EXPECT_EQ(DesktopAgentWire::request({{"name", "tavik_status"}}, path), kReply);
  });
  ASSERT_TRUE(waitForRequests(1));
  EXPECT_EQ(parked[0].request, json({{"name", "tavik_status"}}));
  parked[0].completion(kReply);
  parked[0].completion({{"ok", false}});  // a second completion is dropped
  client.join();
}

TEST_F(ListenerTest, HeartbeatSpacesThenTheReplyUnderVirtualTime) {
  start();
  UniqueFd client = connectTo(path);
  sendAll(client.get(), "{}\n");
  ASSERT_TRUE(waitForRequests(1));
  timers->advance(9s);
  EXPECT_EQ(readAvailable(client.get()), "");
  timers->advance(1s);
  EXPECT_EQ(readAvailable(client.get()), " ");
  timers->advance(25s);
  EXPECT_EQ(readAvailable(client.get()), "  ");
  parked[0].completion(kReply);
  EXPECT_EQ(readToEnd(client.get()), kReplyLine);
  timers->advance(200s);  // nothing fires for a finished connection
  EXPECT_EQ(timers->pending(), 0u);
}

TEST_F(ListenerTest, DeadlineAnswersOnceAndTheLateReplyIsDropped) {
  start();
  UniqueFd client = connectTo(path);
  sendAll(client.get(), "{}\n");
  ASSERT_TRUE(waitForRequests(1));
  timers->advance(120s);
  const std::string received = readToEnd(client.get());
  EXPECT_EQ(received, std::string(12, ' ') + kTimeoutLine);
  parked[0].completion(kReply);
  EXPECT_EQ(timers->pending(), 0u);
}

TEST_F(ListenerTest, ReplyAndDeadlineRacingWriteExactlyOneLine) {
  start();
  int replies = 0, timeouts = 0;
  for (int round = 0; round < 100; ++round) {
    UniqueFd client = connectTo(path);
    sendAll(client.get(), "{}\n");
    ASSERT_TRUE(waitForRequests(static_cast<std::size_t>(round) + 1));
    auto completion = parked.back().completion;
    std::thread replier([&] { completion(kReply); });
    timers->advance(120s);
    replier.join();
    std::string received = readToEnd(client.get());
    received.erase(0, received.find_first_not_of(' '));
    if (received == kReplyLine) {
      ++replies;
    } else {
      EXPECT_EQ(received, kTimeoutLine);
      ++timeouts;
    }
  }
  EXPECT_EQ(replies + timeouts, 100);
}

TEST_F(ListenerTest, ClientGoneBeforeTheReplyEndsTheConnectionAtTheNextHeartbeat) {
  start();
  {
    UniqueFd client = connectTo(path);
    sendAll(client.get(), "{}\n");
    ASSERT_TRUE(waitForRequests(1));
  }
  timers->advance(10s);
  EXPECT_EQ(timers->pending(), 0u);  // closed: heartbeat and deadline are gone
  parked[0].completion(kReply);
}

TEST_F(ListenerTest, UnreadableRequestsAreClosedWithoutAReply) {
  start(/*socketTimeout=*/200ms);
  struct Case {
    const char* name;
    std::string bytes;
    bool closeEarly;
  };
  const Case cases[] = {
      {"line followed by more bytes", "{}\n{}", false},
      {"array body", "[]\n", false},
      {"not JSON", "{\"a\"\n", false},
      {"client closes before the newline", "{\"name\":", true},
      {"silent client", "", false},
      {"oversize line",
       std::string(DesktopAgentWire::maximumBytes + 2 * DesktopAgentWire::receiveChunk, 'x'),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd client = connectTo(path);
    std::thread sender([&] { sendAll(client.get(), c.bytes); });
    sender.join();
    if (c.closeEarly) ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(readToEnd(client.get()), "");
  }
  std::lock_guard lock(mutex);
  EXPECT_TRUE(parked.empty());
}

TEST_F(ListenerTest, RepliesUpToTheCapArriveAndLargerOnesCloseTheConnection) {
  start();
  const json largest = {{"p", std::string(DesktopAgentWire::maximumBytes - 8, 'x')}};
  const json tooLarge = {{"p", std::string(DesktopAgentWire::maximumBytes - 7, 'x')}};
  std::thread client([&] {
    EXPECT_EQ(DesktopAgentWire::request({{"n", 1}}, path), largest);
    try {
      DesktopAgentWire::request({{"n", 2}}, path);
      ADD_FAILURE() << "an oversize reply arrived";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), AgentWireError::fileReadUnknown);
    }
  });
  ASSERT_TRUE(waitForRequests(1));
  parked[0].completion(largest);
  ASSERT_TRUE(waitForRequests(2));
  parked[1].completion(tooLarge);
  client.join();
}

TEST_F(ListenerTest, PeerOfAnotherUserIsClosedUnreadAndUnanswered) {
  start();
  // Let the other user reach the socket, so that only the peer check stands in its way.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
    UniqueFd fd = connectTo(path);
    if (!fd) ::_exit(11);
    sendAll(fd.get(), "{\"name\":\"tavik_status\",\"arguments\":{}}\n");
    char byte;
    const ssize_t n = ::recv(fd.get(), &byte, 1, 0);
    ::_exit(n > 0 ? 12 : 0);  // end of stream or reset: closed without a reply
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(waitForRequests(1, 100ms));
}

TEST_F(ListenerTest, StopRemovesTheSocketAndPendingRepliesStillArrive) {
  start();
  UniqueFd client = connectTo(path);
  sendAll(client.get(), "{}\n");
  ASSERT_TRUE(waitForRequests(1));
  listener->stop();
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(path)));
  EXPECT_FALSE(connectTo(path));
  parked[0].completion(kReply);
  EXPECT_EQ(readToEnd(client.get()), kReplyLine);
  listener->stop();  // idempotent
}

TEST_F(ListenerTest, StartFailsOnAnOccupiedOrUnusablePath) {
  testing::writeFile(path, "");
  auto failure = [&](const std::string& at) {
    try {
      DesktopAgentListener(at, 10s, 120s, [](json, DesktopAgentListener::Completion) {});
    } catch (const std::system_error& e) {
      return e.code();
    }
    return std::error_code();
  };
  const std::size_t before = openDescriptors();
  EXPECT_EQ(failure(path), AgentWireError::fileWriteUnknown);
  EXPECT_EQ(failure("/" + std::string(103, 'x')), AgentWireError::fileReadInvalidFileName);
  EXPECT_EQ(failure(""), AgentWireError::fileReadInvalidFileName);
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(ListenerTest, ThousandConcurrentClientsEachGetTheirOwnReplyAndNothingLeaks) {
  constexpr int kClients = 1000;
  const std::size_t before = openDescriptors();
  start();
  std::vector<json> replies(kClients);
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      try {
        replies[static_cast<std::size_t>(i)] = DesktopAgentWire::request({{"client", i}}, path);
      } catch (const std::exception& e) {
        replies[static_cast<std::size_t>(i)] = e.what();
      }
    });
  }
  ASSERT_TRUE(waitForRequests(kClients, 120s));
  std::vector<Parked> order;
  {
    std::lock_guard lock(mutex);
    order = parked;
    parked.clear();
  }
  std::shuffle(order.begin(), order.end(), std::mt19937(8));
  for (auto& p : order) p.completion({{"ok", true}, {"client", p.request["client"]}});
  for (auto& c : clients) c.join();
  for (int i = 0; i < kClients; ++i) {
    EXPECT_EQ(replies[static_cast<std::size_t>(i)], json({{"ok", true}, {"client", i}})) << i;
  }
  order.clear();
  listener.reset();
  // Workers close each connection right after its reply; give the last ones a moment.
  for (int i = 0; i < 500 && openDescriptors() != before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(openDescriptors(), before);
}

}  // namespace
}  // namespace velmira
