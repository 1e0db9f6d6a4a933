/*
 * Tests listenPrivately and removeStaleSocket. The socket file must get mode 0600 under any umask,
 * and the descriptor must listen, be non-blocking and be close-on-exec, also at a path too long
 * for a socket address. Each failure must be a std::system_error whose errno and opening words
 * name the failing step. The stale-socket test sets out which kinds of leftover item each
 * StaleSocketItems rule removes, and shows that a socket owned by another user is kept. failureOf
 * runs an action and returns the code and text of the std::system_error it throws.
 */
#include "common/private_listener.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "testing/as_user.h"
#include "testing/listening_socket.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;

// errno and what() of the failure `action` throws.
std::pair<int, std::string> failureOf(auto&& action) {
  try {
    action();
  } catch (const std::system_error& e) {
    return {e.code().value(), e.what()};
  }
  // Reached only when the action returned normally: the test is marked failed and a zero code is
  // returned, which matches no expected errno.
  ADD_FAILURE() << "no failure";
  return {0, ""};
}

// Also where the path is longer than a socket address holds (a long home): bound in its folder.
TEST(PrivateListener, SocketFileIsPrivateFromItsFirstMomentWhateverTheUmask) {
  testing::TempDir dir;
  fs::create_directory(dir / std::string(120, 'f'));
  for (const fs::path& path : {dir / "s.sock", dir / std::string(120, 'f') / "s.sock"}) {
    // With umask 0 a socket file bound with no further care would get mode 0777, so the 0600
    // checked below can only come from listenPrivately itself.
    const mode_t before = ::umask(0);
    const UniqueFd listening = listenPrivately(path, 4, "test socket");
    ::umask(before);
    struct stat info {};
    // lstat examines the socket file itself, so a link in its place would not pass as a socket.
    ASSERT_EQ(::lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Masking with 07777 drops the type bits and keeps only the permission bits, which must be
    // exactly owner read and write.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    int value = 0;
    socklen_t size = sizeof value;
    // SO_ACCEPTCONN reads 1 only after listen() has been called on the socket.
    ASSERT_EQ(::getsockopt(listening.get(), SOL_SOCKET, SO_ACCEPTCONN, &value, &size), 0);
    EXPECT_EQ(value, 1);
    // FD_CLOEXEC is a descriptor flag, which is why it is read with F_GETFD, while O_NONBLOCK is a
    // status flag read with F_GETFL.
    EXPECT_NE(::fcntl(listening.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(listening.get(), F_GETFD) & FD_CLOEXEC, 0);
  }
}

TEST(PrivateListener, EachFailureNamesItsStepAndErrno) {
  testing::TempDir dir;
  // A plain file already occupies the path, so the bind finds it in use.
  testing::writeFile(dir / "taken", "");
  const auto occupied = failureOf([&] { listenPrivately(dir / "taken", 4, "test socket"); });
  EXPECT_EQ(occupied.first, EADDRINUSE);
  // rfind(x, 0) == 0 checks that the message starts with x: the step verb followed by the
  // description passed in.
  EXPECT_EQ(occupied.second.rfind("bind test socket", 0), 0u) << occupied.second;
  // A missing parent folder gives ENOENT.
  EXPECT_EQ(failureOf([&] { listenPrivately(dir / "none" / "s", 4, "test socket"); }).first,
            ENOENT);
  // Even the 120-character name alone is longer than a socket address holds, so binding from
  // inside its folder cannot help either.
  EXPECT_EQ(failureOf([&] { listenPrivately("/" + std::string(120, 'x'), 4, "t"); }).first,
            ENAMETOOLONG);
  // A long path whose folder is missing fails at opening that folder, the step used for long
  // paths, before any bind.
  const auto missing =
      failureOf([&] { listenPrivately(dir / std::string(120, 'n') / "s", 4, "test socket"); });
  EXPECT_EQ(missing.first, ENOENT);
  EXPECT_EQ(missing.second.rfind("open test socket folder", 0), 0u) << missing.second;
}

TEST(PrivateListener, OnlyItemsOfThisUserThatTheRuleNamesAreStale) {
  testing::TempDir dir;
  const fs::path path = dir / "s";
  using enum StaleSocketItems;
  // Each case makes one kind of item at the path, applies one rule and states whether the item
  // must be gone afterwards.
  struct Case {
    const char* item;
    StaleSocketItems rule;
    bool removed;
  } cases[] = {
      {"socket", sockets, true},  {"socket", allButFolders, true},
      {"file", sockets, false},   {"file", allButFolders, true},
      {"link", sockets, false},   {"link", allButFolders, true},
      {"folder", sockets, false}, {"folder", allButFolders, false},
  };
  for (const auto& c : cases) {
    // Labels any failure in this pass with its item and rule.
    SCOPED_TRACE(std::string(c.item) + (c.rule == sockets ? " / sockets" : " / all but folders"));
    const std::string item = c.item;
    if (item == "socket") {
      ASSERT_TRUE(testing::bindUnixSocket(path.native()));
    }
    if (item == "file") testing::writeFile(path, "");
    if (item == "link") fs::create_symlink(dir / "elsewhere", path);
    if (item == "folder") fs::create_directory(path);
    if (c.removed) {
      removeStaleSocket(path, c.rule, "test socket");
      // symlink_status does not follow the link, so a dangling link still counts as present.
      EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    } else {
      // An item the rule does not cover makes removeStaleSocket throw EEXIST and leaves the item
      // in place.
      EXPECT_EQ(failureOf([&] { removeStaleSocket(path, c.rule, "test socket"); }).first, EEXIST);
      EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
    }
    // Clears whatever this case made, a folder included, so the next case starts with an empty
    // path.
    fs::remove_all(path);
  }
  // With nothing at the path, removeStaleSocket returns without throwing.
  removeStaleSocket(path, sockets, "test socket");  // nothing there

  // Handing the socket to another user below needs root.
  VELMIRA_NEED(testing::canSwitchUser(), "root (to give a socket away)");
  ASSERT_TRUE(testing::bindUnixSocket(path.native()));
  // lchown changes the owner of the socket file itself.
  ASSERT_EQ(::lchown(path.c_str(), testing::kNobody, testing::kNobody), 0);
  // Even under the widest rule, a socket owned by another user is not stale: EEXIST is thrown and
  // the socket stays.
  EXPECT_EQ(failureOf([&] { removeStaleSocket(path, allButFolders, "test socket"); }).first,
            EEXIST);
  EXPECT_TRUE(fs::exists(fs::symlink_status(path)));
}

}  // namespace
}  // namespace velmira
