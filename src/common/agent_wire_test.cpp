/*
 * Exercises the agent socket framing end to end over real sockets: socket pairs for read() and
 * write(), listening sockets for request(), and a forked second user for the peer check. Failures
 * are compared by their wire code through failureOf, so each case names the exact AgentWireError
 * it expects. WireServer answers exactly one request per instance, and the tests that use it scope
 * it so that its thread is joined before the next exchange. Some cases also check that nothing is
 * sent, that no descriptor leaks, and that heartbeats extend a wait past the time-out.
 */
#include "common/agent_wire.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "common/unique_fd.h"
#include "common/unix_socket_address.h"
#include "testing/as_user.h"
#include "testing/descriptors.h"
#include "testing/listening_socket.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"
#include "testing/thread_probe.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// A connected stream pair: tests write on `a` and read on `b`. Resetting `a` closes the writing
// end, so the reader then sees end of stream (receive returns 0).
struct SocketPair {
  UniqueFd a, b;
  SocketPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

void sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the reader gave up; that is what some tests expect
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns the wire code of the std::system_error that `action` throws, and fails the test when the
// error belongs to another category. Exceptions that are not std::system_error, such as
// AgentPeerRefused, pass through. When nothing is thrown, it returns the zero enum value, which no
// listed code has, so the caller's comparison fails too.
AgentWireError failureOf(auto&& action) {
  try {
    action();
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().category(), agentWireCategory()) << e.what();
    return static_cast<AgentWireError>(e.code().value());
  }
  ADD_FAILURE() << "no failure";
  return {};
}

// A body of exactly `size` serialised bytes: {"p":"xxx…"} is 8 bytes plus the filler.
json objectOfSize(std::size_t size) { return json{{"p", std::string(size - 8, 'x')}}; }

TEST(DesktopAgentWire, ReadsWhatTheSenderWrote) {
  struct Case {
    const char* name;
    std::string bytes;
    bool closeAfter;
    json expected;  // null: a failure with `error`
    AgentWireError error;
  };
  // Cases with `closeAfter` close the sender after its bytes, so the read ends on receive
  // returning 0 rather than on the time-out.
  const Case cases[] = {
      {"plain", "{\"ok\":true}\n", false, json{{"ok", true}}, {}},
      {"heartbeat spaces first", "   {\"ok\":true}\n", false, json{{"ok", true}}, {}},
      {"two messages in one receive", "{}\n{}\n", false, nullptr,
       AgentWireError::fileReadCorruptFile},
      {"array", "[1,2]\n", false, nullptr, AgentWireError::fileReadCorruptFile},
      {"bare number", "12\n", false, nullptr, AgentWireError::jsonUnreadable},
      {"bare string", "\"x\"\n", false, nullptr, AgentWireError::jsonUnreadable},
      {"not JSON", "{\"a\":}\n", false, nullptr, AgentWireError::jsonUnreadable},
      {"invalid UTF-8", "{\"a\":\"\xff\"}\n", false, nullptr, AgentWireError::jsonUnreadable},
      {"closed before anything", "", true, nullptr, AgentWireError::fileReadUnknown},
      {"closed before the newline", "{\"ok\":true}", true, nullptr,
       AgentWireError::fileReadUnknown},
  };
  // A fresh pair per case keeps unread bytes of one case out of the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair pair;
    sendAll(pair.a.get(), c.bytes);
    if (c.closeAfter) pair.a.reset();
    if (c.expected.is_null()) {
      EXPECT_EQ(failureOf([&] { DesktopAgentWire::read(pair.b.get()); }), c.error);
    } else {
      EXPECT_EQ(DesktopAgentWire::read(pair.b.get()), c.expected);
    }
  }
}

TEST(DesktopAgentWire, WritesCompactObjectsWithEscapedSlashes) {
  // The expected text has "n" before "path" because nlohmann::json's default object keeps its keys
  // sorted.
  EXPECT_EQ(DesktopAgentWire::encode(json{{"path", "/a/b"}, {"n", 1}}),
            "{\"n\":1,\"path\":\"\\/a\\/b\"}\n");
  EXPECT_EQ(failureOf([] { DesktopAgentWire::encode(json::array()); }),
            AgentWireError::jsonUnwritable);
  EXPECT_EQ(failureOf([] {
              DesktopAgentWire::encode(json{{"a", "\xff"}});
            }),
            AgentWireError::jsonUnwritable);
}

TEST(DesktopAgentWire, MessageAtTheCapPassesAndOneByteMoreIsNeverSent) {
  const json largest = objectOfSize(DesktopAgentWire::maximumBytes);
  // The body is exactly maximumBytes long; the extra byte is the newline.
  ASSERT_EQ(DesktopAgentWire::encode(largest).size(), DesktopAgentWire::maximumBytes + 1);
  SocketPair pair;
  // The write runs on its own thread because a 4 MiB message outgrows the socket buffer, so its
  // send blocks until read() drains it.
  std::thread writer([&] { DesktopAgentWire::write(largest, pair.a.get()); });
  EXPECT_EQ(DesktopAgentWire::read(pair.b.get()), largest);
  writer.join();

  EXPECT_EQ(failureOf([&] {
              DesktopAgentWire::write(objectOfSize(DesktopAgentWire::maximumBytes + 1),
                                      pair.a.get());
            }),
            AgentWireError::fileWriteOutOfSpace);
  // A non-blocking receive failing with EAGAIN shows that the over-cap write put no byte on the
  // socket.
  char byte;
  EXPECT_EQ(::recv(pair.b.get(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
}

TEST(DesktopAgentWire, StreamWithoutNewlineIsCutOffPastTheCap) {
  SocketPair pair;
  std::atomic<std::size_t> sentBytes = 0;
  // Sends until a send fails. Closing `b` after the read fails ends the sender's blocked send, so
  // join() returns.
  std::thread sender([&] {
    const std::string block(DesktopAgentWire::receiveChunk, 'x');
    for (;;) {
      const ssize_t n = ::send(pair.a.get(), block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      sentBytes += static_cast<std::size_t>(n);
    }
  });
  EXPECT_EQ(failureOf([&] { DesktopAgentWire::read(pair.b.get()); }),
            AgentWireError::fileReadTooLarge);
  pair.b.reset();
  sender.join();
  // Shows that the sender offered more than the cap, so the failure came from the size and not
  // from a short stream.
  EXPECT_GT(sentBytes.load(), DesktopAgentWire::maximumBytes);
}

TEST(DesktopAgentWire, SendToAClosedPeerFailsWithoutSignal) {
  // With the reader closed, a send gets EPIPE; MSG_NOSIGNAL keeps SIGPIPE from killing the test
  // process.
  SocketPair pair;
  pair.b.reset();
  EXPECT_EQ(failureOf([&] {
              DesktopAgentWire::write(json{{"ok", true}}, pair.a.get());
            }),
            AgentWireError::fileWriteUnknown);
  // The second write checks the errno kept by AgentWireCallFailed; the first only checked the wire
  // code.
  try {
    DesktopAgentWire::write(json{{"ok", true}}, pair.a.get());
  } catch (const AgentWireCallFailed& e) {
    EXPECT_EQ(e.osError, EPIPE) << e.what();
  }
}

TEST(DesktopAgentWire, SilentPeerTimesOutWhileHeartbeatsKeepItWaiting) {
  {
    SocketPair pair;
    // With 50 ms and nothing sent, the receive times out, and that is reported as fileReadUnknown.
    DesktopAgentWire::configure(pair.b.get(), 50ms);
    EXPECT_EQ(failureOf([&] { DesktopAgentWire::read(pair.b.get()); }),
              AgentWireError::fileReadUnknown);
  }
  // Heartbeats keep it waiting past the time-out: each space is sent once the reader has taken
  // the one before and is waiting in its next receive, until the whole wait has outlasted the
  // time-out.
  SocketPair pair;
  constexpr auto timeout = 500ms;
  DesktopAgentWire::configure(pair.b.get(), timeout);
  // The reader's thread id lets awaitAsleep wait until this thread is blocked in its receive
  // before each space is sent.
  const pid_t reader = testing::threadId();
  const auto begin = std::chrono::steady_clock::now();
  std::atomic<bool> readEnded = false;
  std::thread server([&] {
    const auto ended = [&] { return readEnded.load(); };
    // Heartbeats go on for 750 ms (timeout plus half of it), longer than any single 500 ms receive
    // may wait.
    while (std::chrono::steady_clock::now() - begin < timeout + timeout / 2) {
      // (Once the read has ended, the reader may sleep elsewhere: in join().)
      if (!testing::awaitAsleep(reader, ended)) return;
      sendAll(pair.a.get(), " ");
      // Polls every millisecond until the reader has consumed the space (FIONREAD reports 0), so
      // each heartbeat lands in a new receive.
      int unread = 1;
      while (!ended() && ::ioctl(pair.b.get(), FIONREAD, &unread) == 0 && unread > 0)
        ::poll(nullptr, 0, 1);
    }
    DesktopAgentWire::write(json{{"ok", true}}, pair.a.get());
  });
  json reply;
  try {
    reply = DesktopAgentWire::read(pair.b.get());
  } catch (const std::system_error& e) {
    ADD_FAILURE() << e.what();
  }
  readEnded = true;
  server.join();
  EXPECT_EQ(reply, json({{"ok", true}}));
  // The whole read outlasted one time-out, which only the heartbeats can explain.
  EXPECT_GT(std::chrono::steady_clock::now() - begin, timeout);
}

TEST(DesktopAgentWire, AddressRefusesPathsTheSocketCannotCarry) {
  const std::string nul("/tmp/a\0b", 8);
  // "/" plus 103 bytes makes 104, one more than maximumPathBytes.
  for (const std::string& path : {std::string(), nul, "/" + std::string(103, 'x')}) {
    EXPECT_EQ(failureOf([&] { DesktopAgentWire::address(path); }),
              AgentWireError::fileReadInvalidFileName);
  }
  // A request reaches a long path through its folder: only a file name too long for that fails.
  for (const std::string& path : {std::string(), nul, "/" + std::string(110, 'x')}) {
    EXPECT_EQ(failureOf([&] { DesktopAgentWire::request(json::object(), path); }),
              AgentWireError::fileReadInvalidFileName);
  }
  socklen_t length = 0;
  const auto address = DesktopAgentWire::address("/tmp/s", &length);
  EXPECT_STREQ(address.sun_path, "/tmp/s");
  // Seven bytes: the six of "/tmp/s" and its terminating NUL.
  EXPECT_EQ(length, offsetof(sockaddr_un, sun_path) + 7);
}

// Accepts one connection, reads the request, sends two heartbeat spaces, then replies with
// {"ok":true} and the request echoed. The destructor joins, so a connection must reach it first or
// the destructor waits in accept forever.
class WireServer {
 public:
  explicit WireServer(const std::string& path) {
    fd_ = testing::listenUnixSocket(path);
    if (!fd_) throw std::runtime_error("listen");
    thread_ = std::thread([this] {
      UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      request = DesktopAgentWire::read(connection.get());
      sendAll(connection.get(), "  ");
      DesktopAgentWire::write(json{{"ok", true}, {"echo", request}}, connection.get());
    });
  }
  ~WireServer() { thread_.join(); }
  json request;

 private:
  UniqueFd fd_;
  std::thread thread_;
};

// A path of 103 bytes, and one longer than a socket address holds (a long home), reached
// through its folder.
TEST(DesktopAgentWire, RequestIsOneExchangeAtAShortOrALongPath) {
  testing::TempDir dir;
  const std::string prefix = dir.path().string() + "/";
  const std::string path =
      prefix + std::string(DesktopAgentWire::maximumPathBytes - prefix.size(), 's');
  ASSERT_EQ(path.size(), 103u);
  // A 150-byte folder name alone exceeds sun_path, so request() must reach `longPath` through its
  // folder.
  const fs::path folder = dir / std::string(150, 'f');
  fs::create_directory(folder);
  const std::string longPath = (folder / "control.sock").string();
  const json call{{"name", "tavik_status"}, {"arguments", json::object()}};
  for (const auto& at : {path, longPath}) {
    json reply;
    {
      const UnixSocketPlace place(at, "test socket");
      WireServer server(std::string(place.address().sun_path));
      reply = DesktopAgentWire::request(call, at);
    }
    EXPECT_EQ(reply, json({{"ok", true}, {"echo", call}})) << at;
  }
}

TEST(DesktopAgentWire, FailedRequestsReportNoSuchFileAndLeakNothing) {
  testing::TempDir dir;
  // `missing` has no socket file (ENOENT); `deaf` is bound but not listening, so connect gets
  // ECONNREFUSED. Both report fileReadNoSuchFile.
  const std::string missing = (dir / "missing.sock").string();
  const std::string deaf = (dir / "deaf.sock").string();
  const UniqueFd bound = testing::bindUnixSocket(deaf);  // no listen
  ASSERT_TRUE(bound);

  // Forty failed requests must leave the open descriptor count unchanged, so request() closes its
  // socket on the connect failure path too.
  const std::size_t before = testing::openDescriptors();
  for (int i = 0; i < 20; ++i) {
    for (const auto& path : {missing, deaf}) {
      EXPECT_EQ(failureOf([&] { DesktopAgentWire::request(json::object(), path); }),
                AgentWireError::fileReadNoSuchFile);
    }
  }
  EXPECT_EQ(testing::openDescriptors(), before);

  // One code for the callers, but the call, its path and errno kept for whoever reads it.
  for (const auto& [path, error] : {std::pair{missing, ENOENT}, std::pair{deaf, ECONNREFUSED}}) {
    try {
      DesktopAgentWire::request(json::object(), path);
      ADD_FAILURE() << path;
    } catch (const std::system_error& e) {
      // The caller's text and the system's message for errno come first; the rest of what() comes
      // from the error code.
      const std::string expected =
          "connect " + path + ": " + std::generic_category().message(error) + ": ";
      EXPECT_TRUE(std::string(e.what()).starts_with(expected)) << e.what();
      const auto* failed = dynamic_cast<const AgentWireCallFailed*>(&e);
      EXPECT_TRUE(failed && failed->osError == error) << e.what();
    }
  }
}

// Another local user listening at the socket path gets no call: the child drops to nobody,
// listens, and reports whether any byte reached it before the caller hung up.
TEST(DesktopAgentWire, RequestRefusesAPeerOfAnotherUser) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to act as a second user)");
  testing::TempDir dir;
  // The second user needs search permission on the outer folder and write permission on `shared`
  // to create its socket.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // the other user must reach the folder
  const auto shared = dir / "shared";
  std::filesystem::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string path = (shared / "control.sock").string();
  int ready[2];
  // The child writes to `ready` only once it listens, so the request cannot connect before the
  // listener exists.
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Exit codes 3 and 4 mark setup failures, distinct from 0 (nothing received) and 1 (bytes
    // received).
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const UniqueFd listener = testing::listenUnixSocket(path);
    if (!listener) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    const int connection = ::accept(listener.get(), nullptr, nullptr);
    char byte;
    ::_exit(::read(connection, &byte, 1) == 0 ? 0 : 1);  // 0: the caller sent nothing
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // request() must throw AgentPeerRefused, which failureOf would not catch, so the test expects it
  // directly.
  EXPECT_THROW(DesktopAgentWire::request({{"name", "tavik_status"}}, path), AgentPeerRefused);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's listener received bytes";
}

}  // namespace
}  // namespace velmira
