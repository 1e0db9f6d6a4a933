#include "common/unix_socket_address.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/unique_fd.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

TEST(UnixSocketAddress, TakesPathsWithinTheLimitAndTheAddressRoom) {
  constexpr std::size_t room = sizeof(sockaddr_un::sun_path) - 1;  // the NUL needs a byte
  struct Case {
    std::string path;
    std::size_t limit;
    bool taken;
  } cases[] = {
      {"", 103, false},
      {std::string("/tmp/a\0b", 8), 103, false},
      {std::string(103, 'a'), 103, true},
      {std::string(104, 'a'), 103, false},
      {std::string(room, 'a'), room + 1, true},
      {std::string(room + 1, 'a'), room + 50, false},
  };
  for (const auto& c : cases) {
    socklen_t length = 0;
    const auto address = unixSocketAddress(c.path, c.limit, length);
    ASSERT_EQ(address.has_value(), c.taken) << c.path.size() << " bytes, limit " << c.limit;
    if (!address) continue;
    EXPECT_EQ(address->sun_family, AF_UNIX);
    EXPECT_EQ(std::string(address->sun_path), c.path);
    EXPECT_EQ(length, offsetof(sockaddr_un, sun_path) + c.path.size() + 1);
  }
}

// A path longer than an address holds is reached through its folder: a file name that exactly
// fills the room of the longest "/proc/self/fd/<n>/<name>" is taken, and the socket bound at
// the address lies at the path; a byte more is refused, and so is a folder whose last
// component is a link (never followed: the socket would lie elsewhere).
TEST(UnixSocketPlace, ALongPathIsReachedThroughItsOwnFolderOnly) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path folder = dir / std::string(120, 'f');
  fs::create_directory(folder);
  fs::create_directory_symlink(folder, dir / "link");
  const std::size_t room =
      sizeof(sockaddr_un::sun_path) - 1 - std::strlen("/proc/self/fd/2147483647/");
  const struct {
    fs::path path;
    int refusal;  // 0: taken
  } cases[] = {
      {folder / std::string(room, 's'), 0},
      {folder / std::string(room + 1, 's'), ENAMETOOLONG},
      {dir / "link" / std::string(room, 's'), ENOTDIR},
  };
  for (const auto& c : cases) {
    ASSERT_GT(c.path.native().size(), sizeof(sockaddr_un::sun_path)) << c.path;
    try {
      const UnixSocketPlace place(c.path, "test socket");
      EXPECT_EQ(c.refusal, 0) << c.path.filename().native().size() << " bytes of " << c.path;
      UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(
          ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&place.address()), place.length()),
          0)
          << std::strerror(errno);
      EXPECT_TRUE(fs::is_socket(fs::symlink_status(c.path))) << c.path;
      fs::remove(c.path);
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code().value(), c.refusal) << error.what() << ": " << c.path;
    }
  }
  EXPECT_TRUE(fs::is_empty(folder));
}

}  // namespace
}  // namespace velmira
