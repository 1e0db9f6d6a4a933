#include "app/single_instance_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <system_error>

#include "testing/temp_dir.h"

namespace velmira {
namespace {

// A launcher's lock is adopted only as what it claims to be: the named lock file, held through
// the descriptor handed over.
TEST(SingleInstanceLock, AHandedLockIsAdoptedOnlyWhenItIsTheHeldLockFile) {
  testing::TempDir temp;
  const auto file = singleInstanceLockFile(temp.path(), "app.test");
  EXPECT_EQ(file, temp / "app.test.lock");
  auto held = acquireSingleInstanceLock(file);
  ASSERT_TRUE(held);
  ASSERT_EQ(::fcntl(held->get(), F_SETFD, 0), 0);  // as the launcher hands it over

  // Another open file of the same lock (another instance's) is refused, and so is another file.
  UniqueFd other(::open(file.c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_FALSE(adoptSingleInstanceLock(other.get(), file));
  testing::writeFile(temp / "else", "");
  UniqueFd elsewhere(::open((temp / "else").c_str(), O_RDWR | O_CLOEXEC));
  EXPECT_FALSE(adoptSingleInstanceLock(elsewhere.get(), file));
  EXPECT_FALSE(adoptSingleInstanceLock(-1, file));

  const int fd = held->release();
  auto adopted = adoptSingleInstanceLock(fd, file);
  ASSERT_TRUE(adopted);
  EXPECT_EQ(adopted->get(), fd);
  EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);  // never passed on again
  EXPECT_FALSE(acquireSingleInstanceLock(file));             // still held
  EXPECT_EQ(singleInstanceLockFile(temp.path(), std::nullopt).filename(),
            "app.velmira.desktop.unbundled.lock");
}

// A link, FIFO or folder planted at the lock's name is no lock at all: the start says why
// instead of taking it for another instance's.
TEST(SingleInstanceLock, APlantedItemIsRefusedWithAReason) {
  testing::TempDir temp;
  const auto file = temp / "app.test.lock";
  testing::writeFile(temp / "target", "");
  const std::function<void()> plant[] = {
      [&] { std::filesystem::create_symlink(temp / "target", file); },
      [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
      [&] { std::filesystem::create_directory(file); },
  };
  for (const auto& each : plant) {
    each();
    EXPECT_THROW(acquireSingleInstanceLock(file), std::system_error);
    std::filesystem::remove(file);
  }
  EXPECT_TRUE(acquireSingleInstanceLock(file));
}

}  // namespace
}  // namespace velmira
