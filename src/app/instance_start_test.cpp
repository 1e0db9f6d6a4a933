#include "app/instance_start.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/single_instance_lock.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

// An instance that holds the lock without listening yet (or while it ends) lets it go well
// within the hand-over limit: a start that keeps trying meanwhile becomes the instance.
TEST(InstanceStart, AStartKeepsTryingForTheWholeHandOverLimit) {
  testing::TempDir temp;
  const auto file = singleInstanceLockFile(temp.path(), "app.test");
  auto held = acquireSingleInstanceLock(file);
  ASSERT_TRUE(held);
  // Released once the start has tried for half the limit: the time is what is tested.
  std::thread ending([&] {
    std::this_thread::sleep_for(kHandOverLimit / 2);
    held.reset();
  });
  std::ostringstream errors;
  auto start = startInstance([&] { return file; }, std::nullopt, HeldLock::handOver, errors);
  ending.join();
  EXPECT_TRUE(start.lock) << errors.str();
  EXPECT_EQ(errors.str(), "");
}

}  // namespace
}  // namespace velmira
