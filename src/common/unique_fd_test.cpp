/*
 * Checks that ownership moves between owners and survives shared copies, that release hands back a
 * still open descriptor, and that reset leaves errno for throwErrno to report.
 */
#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <gtest/gtest.h>

namespace velmira {
namespace {

// F_GETFD fails on a closed descriptor, so this tells open from closed without changing anything.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OwnsMovesAndCloses) {
  int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  {
    UniqueFd a(raw);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), raw);
    UniqueFd c;
    c = std::move(b);
    EXPECT_TRUE(isOpen(raw));
    SharedFd shared = makeSharedFd(std::move(c));
    SharedFd copy = shared;
    shared.reset();
    // One shared copy still lives, so the descriptor stays open until the block ends and that copy
    // goes.
    EXPECT_TRUE(isOpen(raw));
  }
  EXPECT_FALSE(isOpen(raw));

  UniqueFd kept(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int released = kept.release();
  EXPECT_FALSE(kept);
  EXPECT_TRUE(isOpen(released));
  ::close(released);
}

TEST(UniqueFd, CloseKeepsErrnoAndThrowErrnoCarriesIt) {
  UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // Set just before the close, so the check below shows whether reset restores it.
  errno = ENOSPC;
  fd.reset();
  EXPECT_EQ(errno, ENOSPC);
  try {
    throwErrno("write");
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOSPC);
    EXPECT_EQ(e.code().category(), std::generic_category());
  }
}

}  // namespace
}  // namespace velmira
