#include "common/weak_anchor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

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
  std::thread worker([&, weak = owner->anchor.weak()] {
    whileAnchored(weak, [&] {
      entered = true;
      while (!leave) std::this_thread::yield();
      finished = true;
    });
  });
  while (!entered) std::this_thread::yield();
  std::thread releaser([&] {
    owner.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(destroyed);  // still inside release(), held off by the running body
  leave = true;
  releaser.join();
  worker.join();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(destroyed);
}

}  // namespace
}  // namespace velmira
