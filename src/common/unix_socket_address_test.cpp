#include "common/unix_socket_address.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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

}  // namespace
}  // namespace velmira
