/*
 * Exercises sameUserAgentRequest three ways: against a listener thread of the same user, against a
 * path with no socket, and against a forked child that has switched to another user and listens at
 * the path.
 */
#include "mcp/agent_client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "common/unique_fd.h"
#include "testing/as_user.h"
#include "testing/listening_socket.h"
#include "testing/mcp/mcp_test_support.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using nlohmann::json;

TEST(SameUserAgentRequest, ExchangesOneMessageWithTheSameUser) {
  testing::TempDir dir;
  const std::string path = (dir / "control.sock").string();
  UniqueFd listener = testing::listenUnixSocket(path);
  ASSERT_TRUE(listener);
  json received;
  std::thread application([&] {
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    received = DesktopAgentWire::read(connection.get());
    // The reply matches below only if the reader passes over these bytes before the framed object.
    ASSERT_EQ(::send(connection.get(), "  ", 2, MSG_NOSIGNAL), 2);  // heartbeats
    DesktopAgentWire::write({{"ok", true}}, connection.get());
  });
  const json reply = sameUserAgentRequest({{"name", "tavik_status"}}, path);
  application.join();
  EXPECT_EQ(reply, json({{"ok", true}}));
  EXPECT_EQ(received, json({{"name", "tavik_status"}}));
}

TEST(SameUserAgentRequest, NoSocketIsTheWiresConnectFailure) {
  testing::TempDir dir;
  try {
    sameUserAgentRequest({{"name", "tavik_status"}}, (dir / "absent.sock").string());
    FAIL() << "connected to nothing";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), AgentWireError::fileReadNoSuchFile);
  }
}

// Another local user listening at the socket path gets no call: the child drops to nobody,
// listens, and reports whether any byte reached it before the caller hung up.
TEST(SameUserAgentRequest, RefusesAPeerOfAnotherUser) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to act as a second user)");
  testing::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);  // the other user must reach the folder
  const auto shared = dir / "shared";
  std::filesystem::create_directory(shared);
  // 0777 lets the child, once it runs as uid 65534, bind its socket inside this folder.
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string path = (shared / "control.sock").string();
  // The child writes one byte here once it listens, so the parent does not connect before the
  // socket exists.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    // Exits 3 and 4 mark setup failures, kept apart from 1, which means the child read a byte or
    // the read failed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const UniqueFd listener = testing::listenUnixSocket(path);
    if (!listener) ::_exit(4);
    (void)!::write(ready[1], "r", 1);
    // The child's read sees end of file, and so exits 0, only when the parent closed the
    // connection without writing.
    const int connection = ::accept(listener.get(), nullptr, nullptr);
    char byte;
    ::_exit(::read(connection, &byte, 1) == 0 ? 0 : 1);  // 0: the caller sent nothing
  }
  ::close(ready[1]);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // The peer check fails on uid 65534, so the call throws before writing and closes its end.
  EXPECT_THROW(sameUserAgentRequest({{"name", "tavik_status"}}, path), AgentPeerRefused);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user's listener received bytes";
}

}  // namespace
}  // namespace velmira
