#include "common/weak_anchor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "testing/thread_probe.h"

namespace velmira {
namespace {

struct Owner {
  WeakAnchor<Owner> anchor{this};
};

TEST(WeakAnchor, ReferencesFindTheOwnerUntilReleasedOrGone) {
  auto owner = std::make_unique<Owner>();
  const auto weak = owner->anchor.weak();
  EXPECT_EQ(lockAnchor(weak), owner.get());
  int ran = 0;
  EXPECT_TRUE(whileAnchored(weak, [&] { ++ran; }));

  owner->anchor.release();  // early, as an owner's destructor does before its teardown
  EXPECT_TRUE(owner->anchor.released());
  EXPECT_EQ(lockAnchor(weak), nullptr);
  EXPECT_EQ(lockAnchor(owner->anchor.weak()), nullptr);
  EXPECT_FALSE(whileAnchored(weak, [&] { ++ran; }));

  owner.reset();
  EXPECT_EQ(lockAnchor(weak), nullptr);
  EXPECT_FALSE(whileAnchored(weak, [&] { ++ran; }));
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(lockAnchor(WeakOwner<Owner>()), nullptr);
}

TEST(WeakAnchor, ReleaseWaitsForABodyRunningOnAnotherThread) {
  auto owner = std::make_unique<Owner>();
  std::atomic<bool> entered{false}, finished{false}, leave{false}, destroyed{false};
  std::atomic<bool> finishedWhenReleased{false};
  std::atomic<pid_t> releaserId{0};
  std::thread worker([&, weak = owner->anchor.weak()] {
    whileAnchored(weak, [&] {
      entered = true;
      while (!leave) std::this_thread::yield();
      finished = true;
    });
  });
  while (!entered) std::this_thread::yield();
  std::thread releaser([&] {
    releaserId = testing::threadId();
    owner.reset();  // nothing between here and release() can block but its lock
    finishedWhenReleased = finished.load();
    destroyed = true;
  });
  while (releaserId == 0) std::this_thread::yield();
  // The body leaves once release() blocks on it; a release() that does not wait for it is
  // through before the body has finished.
  testing::awaitAsleep(releaserId, [&] { return destroyed.load(); });
  leave = true;
  releaser.join();
  worker.join();
  EXPECT_TRUE(finishedWhenReleased);
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace velmira
