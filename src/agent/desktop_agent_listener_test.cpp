#include "agent/desktop_agent_listener.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "testing/as_user.h"
#include "testing/descriptors.h"
#include "testing/manual_socket_timers.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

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

// True while the server keeps the connection open (nothing to read, no end of stream).
bool stillOpen(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK) < 0 && errno == EAGAIN;
}

// Waits until the server has taken every byte this client sent.
bool drained(int fd) {
  for (int i = 0; i < 3000; ++i) {
    int unread = 0;
    if (::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread == 0) return true;
    std::this_thread::sleep_for(1ms);
  }
  return false;
}

// A listener on virtual-time timers whose `receive` parks every request until the test answers.
class ListenerTest : public ::testing::Test {
 protected:
  // The event thread's own descriptor exists before any count of open descriptors.
  ListenerTest() { AgentSocketEvents::system(); }

  void start() {
    listener = std::make_unique<DesktopAgentListener>(
        path, DesktopAgentListener::defaultHeartbeatInterval,
        DesktopAgentListener::defaultResponseDeadline,
        [this](json request, DesktopAgentListener::Completion completion) {
          std::lock_guard lock(mutex);
          parked.push_back({std::move(request), std::move(completion)});
          arrived.notify_all();
        },
        DesktopAgentListener::Environment{timers});
  }

  // Waits until the listener has `count` timers running (a connection being read has one).
  bool waitForTimers(std::size_t count) {
    for (int i = 0; i < 3000; ++i) {
      if (timers->pending() == count) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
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
  // One clock: socket timers fire as the test advances the queue.
  std::shared_ptr<ManualQueue> queue = std::make_shared<ManualQueue>();
  std::shared_ptr<ManualSocketTimers> timers = std::make_shared<ManualSocketTimers>(queue);
  std::unique_ptr<DesktopAgentListener> listener;
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Parked> parked;
};

const json kReply = {{"ok", true}, {"value", "a/b"}};
const std::string kReplyLine = "{\"ok\":true,\"value\":\"a\\/b\"}\n";
const std::string kTimeoutLine =
    "{\"error\":\"REQUEST_TIMED_OUT\",\"ok\":false,\"retrySameOperation\":true}\n";

// The socket layer and the main queue count in one clock: timers set from another thread and
// the queue's own fire in time order as one advance() moves it, with no lock held (a job may
// set the next timer).
TEST(ManualSocketTimersTest, ShareTheQueueClockAndFireInOneTimeOrder) {
  auto queue = std::make_shared<ManualQueue>();
  ManualSocketTimers timers(queue);
  std::vector<std::string> fired;
  std::mutex firedLock;
  const auto note = [&](std::string what) {
    std::lock_guard lock(firedLock);
    fired.push_back(std::move(what) + "@" +
                    std::to_string((queue->now() - Clock::time_point{}) / 1s));
  };
  std::thread([&] {
    timers.schedule(3s, 4s, [&] { note("heartbeat"); });
    timers.schedule(5s, Duration::zero(), [&] {
      note("deadline");
      timers.schedule(1s, Duration::zero(), [&] { note("after-deadline"); });
    });
  }).join();
  queue->after(4s, [&] { note("queue"); });
  EXPECT_EQ(timers.pending(), 2u);

  queue->advance(8s);
  EXPECT_EQ(fired, (std::vector<std::string>{"heartbeat@3", "queue@4", "deadline@5",
                                             "after-deadline@6", "heartbeat@7"}));
  EXPECT_EQ(timers.now(), queue->now());
  EXPECT_EQ(timers.now(), Clock::time_point{} + 8s);
  EXPECT_EQ(timers.pending(), 1u);  // the heartbeat repeats
}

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

// The kernel's cap on a listen queue (a larger backlog asked for is cut to it).
int systemListenQueueCap() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  int cap = 0;
  return in >> cap ? cap : 128;
}

// While the event thread is held up (here inside `receive`), a burst of far more clients than a
// handful still finds room in the listen queue: no connect is refused or made to wait. Linux
// admits one more than the backlog, so the burst is well past any small fixed queue.
TEST_F(ListenerTest, BurstOfClientsQueuesWhileTheEventThreadIsBusy) {
  const int clients = std::min(512, systemListenQueueCap());
  std::mutex holdLock;
  std::condition_variable holdChanged;
  bool holding = false, released = false;
  listener = std::make_unique<DesktopAgentListener>(
      path, DesktopAgentListener::defaultHeartbeatInterval,
      DesktopAgentListener::defaultResponseDeadline,
      [&](json, DesktopAgentListener::Completion completion) {
        {
          std::unique_lock lock(holdLock);
          holding = true;
          holdChanged.notify_all();
          holdChanged.wait(lock, [&] { return released; });
        }
        // Answered after the lock is let go: the reply ends the test, and with it this lock.
        completion(kReply);
      },
      DesktopAgentListener::Environment{timers});
  UniqueFd first = connectTo(path);
  sendAll(first.get(), "{}\n");
  {
    std::unique_lock lock(holdLock);
    ASSERT_TRUE(holdChanged.wait_for(lock, 30s, [&] { return holding; }));
  }
  std::vector<UniqueFd> burst;
  int refused = 0;
  for (int i = 0; i < clients; ++i) {
    burst.emplace_back(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    socklen_t length = 0;
    const auto address = DesktopAgentWire::address(path, &length);
    if (::connect(burst.back().get(), reinterpret_cast<const sockaddr*>(&address), length) != 0)
      ++refused;
  }
  {
    std::lock_guard lock(holdLock);
    released = true;
  }
  holdChanged.notify_all();
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(readToEnd(first.get()), kReplyLine);
}

TEST_F(ListenerTest, HeartbeatSpacesThenTheReplyUnderVirtualTime) {
  start();
  UniqueFd client = connectTo(path);
  sendAll(client.get(), "{}\n");
  ASSERT_TRUE(waitForRequests(1));
  queue->advance(9s);
  EXPECT_EQ(readAvailable(client.get()), "");
  queue->advance(1s);
  EXPECT_EQ(readAvailable(client.get()), " ");
  queue->advance(25s);
  EXPECT_EQ(readAvailable(client.get()), "  ");
  parked[0].completion(kReply);
  EXPECT_EQ(readToEnd(client.get()), kReplyLine);
  queue->advance(200s);  // nothing fires for a finished connection
  EXPECT_EQ(timers->pending(), 0u);
}

TEST_F(ListenerTest, DeadlineAnswersOnceAndTheLateReplyIsDropped) {
  start();
  UniqueFd client = connectTo(path);
  sendAll(client.get(), "{}\n");
  ASSERT_TRUE(waitForRequests(1));
  queue->advance(120s);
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
    queue->advance(120s);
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
  queue->advance(10s);
  EXPECT_EQ(timers->pending(), 0u);  // closed: heartbeat and deadline are gone
  parked[0].completion(kReply);
}

TEST_F(ListenerTest, UnreadableRequestsAreClosedWithoutAReply) {
  start();
  enum class Then { nothing, closeEarly, waitReceiveTimeout };
  struct Case {
    const char* name;
    std::string bytes;
    Then then;
  };
  const Case cases[] = {
      {"line followed by more bytes", "{}\n{}", Then::nothing},
      {"array body", "[]\n", Then::nothing},
      {"not JSON", "{\"a\"\n", Then::nothing},
      {"client closes before the newline", "{\"name\":", Then::closeEarly},
      {"silent client", "", Then::waitReceiveTimeout},
      {"half a line, then silence", "{\"name\":", Then::waitReceiveTimeout},
      {"oversize line",
       std::string(DesktopAgentWire::maximumBytes + 2 * DesktopAgentWire::receiveChunk, 'x'),
       Then::nothing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd client = connectTo(path);
    sendAll(client.get(), c.bytes);
    if (c.then == Then::closeEarly) ::shutdown(client.get(), SHUT_WR);
    if (c.then == Then::waitReceiveTimeout) {
      ASSERT_TRUE(waitForTimers(1));
      queue->advance(DesktopAgentListener::receiveTimeout - 1ms);
      EXPECT_EQ(readAvailable(client.get()), "");
      EXPECT_TRUE(stillOpen(client.get()));
      queue->advance(1ms);
    }
    EXPECT_EQ(readToEnd(client.get()), "");
    EXPECT_FALSE(stillOpen(client.get()));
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
  VELMIRA_NEED(testing::canSwitchUser(), "root (to connect as another user)");
  start();
  // Let the other user reach the socket, so that only the peer check stands in its way.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(path.c_str(), 0777), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(testing::kNobody) != 0 || ::setuid(testing::kNobody) != 0) ::_exit(10);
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
  const std::size_t before = testing::openDescriptors();
  EXPECT_EQ(failure(path), AgentWireError::fileWriteUnknown);
  EXPECT_EQ(failure("/" + std::string(110, 'x')), AgentWireError::fileReadInvalidFileName);
  EXPECT_EQ(failure(""), AgentWireError::fileReadInvalidFileName);
  EXPECT_EQ(testing::openDescriptors(), before);

  // One code, but the text still tells the step and the system's reason apart.
  auto reason = [&](const std::string& at) {
    try {
      DesktopAgentListener(at, 10s, 120s, [](json, DesktopAgentListener::Completion) {});
    } catch (const std::system_error& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_NE(reason(path).find("bind agent socket: Address already in use"), std::string::npos)
      << reason(path);
  const std::string missing = (dir / "missing" / "agent.sock").string();
  EXPECT_NE(reason(missing).find("bind agent socket: No such file"), std::string::npos)
      << reason(missing);
}

// Stalled clients hold descriptors, not threads: while a hundred half-sent requests and a
// client trickling a byte a second are being read, a call in flight keeps its heartbeats and gets
// its reply, and further clients are served at once. The stalled ones are dropped 35 s after
// their last byte; the trickling one when its request has taken the whole request limit.
TEST_F(ListenerTest, StalledAndTricklingClientsNeitherStarveOthersNorStayForever) {
  start();
  std::vector<UniqueFd> stalled;
  for (int i = 0; i < 100; ++i) {
    stalled.push_back(connectTo(path));
    sendAll(stalled.back().get(), "{\"name\":");
  }
  UniqueFd trickling = connectTo(path);
  sendAll(trickling.get(), "{");
  ASSERT_TRUE(waitForTimers(101));  // every one is being read, each with its receive time-out

  std::string inFlight;
  std::thread caller([&] {
    UniqueFd client = connectTo(path);
    sendAll(client.get(), "{\"name\":\"slow\"}\n");
    inFlight = readToEnd(client.get());
  });
  ASSERT_TRUE(waitForRequests(1));

  // No virtual time passes: these are answered while every stalled client still holds on.
  std::vector<std::thread> further;
  for (int i = 0; i < 10; ++i) {
    further.emplace_back([&, i] {
      EXPECT_EQ(DesktopAgentWire::request({{"further", i}}, path, 5s), json({{"further", i}}));
    });
  }
  ASSERT_TRUE(waitForRequests(11));
  {
    std::lock_guard lock(mutex);
    for (std::size_t i = 1; i < parked.size(); ++i) parked[i].completion(parked[i].request);
  }
  for (auto& t : further) t.join();

  const auto requestLimit =
      std::chrono::duration_cast<std::chrono::seconds>(DesktopAgentListener::requestLimit);
  for (auto second = 1s; second <= requestLimit; second += 1s) {
    sendAll(trickling.get(), " ");
    ASSERT_TRUE(drained(trickling.get()));
    queue->advance(1s);
    if (second == DesktopAgentListener::receiveTimeout - 1s) {
      EXPECT_TRUE(std::all_of(stalled.begin(), stalled.end(),
                              [](const UniqueFd& fd) { return stillOpen(fd.get()); }));
    }
    if (second == DesktopAgentListener::receiveTimeout) {
      for (auto& fd : stalled) EXPECT_EQ(readToEnd(fd.get()), "");
    }
    if (second == 40s) parked[0].completion(kReply);  // the page answers after 40 s
    if (second == requestLimit - 1s) {
      EXPECT_TRUE(stillOpen(trickling.get()));
    }
  }
  EXPECT_EQ(readToEnd(trickling.get()), "");
  EXPECT_FALSE(stillOpen(trickling.get()));
  caller.join();
  EXPECT_EQ(inFlight, "    " + kReplyLine);  // heartbeats at 10, 20, 30 and 40 s, then the reply
  EXPECT_EQ(timers->pending(), 0u);
}

// A reply larger than the socket takes at once leaves the completion at once; the rest goes out
// as the client reads, and a client that stops reading is dropped 35 s after the last progress.
TEST_F(ListenerTest, RestOfALargeReplyWaitsForTheClientWithoutHoldingTheCaller) {
  start();
  const json large = {{"p", std::string(DesktopAgentWire::maximumBytes - 8, 'x')}};
  UniqueFd reader = connectTo(path), stopped = connectTo(path);
  sendAll(reader.get(), "{}\n");
  sendAll(stopped.get(), "{}\n");
  ASSERT_TRUE(waitForRequests(2));
  parked[0].completion(large);
  parked[1].completion(large);
  const std::string whole = readToEnd(reader.get());
  ASSERT_EQ(whole.size(), DesktopAgentWire::maximumBytes + 1);
  EXPECT_EQ(DesktopAgentWire::decode(std::string_view(whole).substr(0, whole.size() - 1)), large);

  queue->advance(DesktopAgentWire::socketTimeout);
  const std::string part = readToEnd(stopped.get());
  EXPECT_LT(part.size(), whole.size());
  EXPECT_EQ(part, whole.substr(0, part.size()));
  EXPECT_EQ(timers->pending(), 0u);
}

// Raises the soft limit of open descriptors to `wanted` for the life of the object (the hard
// limit too where the process may), and puts the old limits back after.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t wanted) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    if (saved_.rlim_cur != RLIM_INFINITY && saved_.rlim_cur < wanted) {
      const rlimit raised{wanted, std::max(saved_.rlim_max, wanted)};
      const rlimit soft{std::min(saved_.rlim_max, wanted), saved_.rlim_max};
      changed_ = ::setrlimit(RLIMIT_NOFILE, &raised) == 0 || ::setrlimit(RLIMIT_NOFILE, &soft) == 0;
    }
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    enough_ = now.rlim_cur == RLIM_INFINITY || now.rlim_cur >= wanted;
  }
  ~DescriptorLimit() {
    if (changed_) ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  DescriptorLimit(const DescriptorLimit&) = delete;
  DescriptorLimit& operator=(const DescriptorLimit&) = delete;
  bool enough() const { return enough_; }
  rlim_t hardLimit() const { return saved_.rlim_max; }

 private:
  rlimit saved_{};
  bool changed_ = false;
  bool enough_ = false;
};

TEST_F(ListenerTest, ThousandConcurrentClientsEachGetTheirOwnReplyAndNothingLeaks) {
  constexpr int kClients = 1000;
  const std::size_t before = testing::openDescriptors();
  // Both ends of every connection are in this process, beside what is already open.
  const DescriptorLimit limit(2 * kClients + before + 64);
  VELMIRA_NEED(limit.enough(), "room for 2,000 open descriptors")
      << " (the hard limit is " << limit.hardLimit() << ")";
  start();
  std::vector<json> replies(kClients);
  std::vector<std::thread> clients;
  // Every client ends within its own receive time-out, answered or not: a failure below (or
  // a thread that cannot be made) still joins them all rather than ending the program.
  struct JoinAll {
    std::vector<std::thread>& threads;
    ~JoinAll() {
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joinAll{clients};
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
  EXPECT_TRUE(waitForRequests(kClients, 120s));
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
  for (int i = 0; i < 3000 && testing::openDescriptors() != before; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(testing::openDescriptors(), before);
}

}  // namespace
}  // namespace velmira
