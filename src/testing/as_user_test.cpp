/*
 * Tests runAsUser as root. They check that the body runs as the nobody user, that a second live
 * thread makes it refuse to fork, and that a body that never returns is killed at a short limit.
 * Each test first needs the process to be able to switch users.
 */
#include "testing/as_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "testing/prerequisites.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;

TEST(RunAsUser, RunsTheBodyAsTheOtherUser) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to act as another user)");
  // The body answers 7 only when its effective uid is kNobody, so 1 (wrong user) and -1 (no normal
  // exit) both fail.
  EXPECT_EQ(testing::runAsUser([] { return ::geteuid() == testing::kNobody ? 7 : 1; }), 7);
}

// A fork beside a running thread can leave the child waiting on a lock that thread held.
TEST(RunAsUser, RefusesToForkBesideAnotherThread) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to act as another user)");
  std::promise<void> release;
  // The thread waits on the future until released after runAsUser, so the count stays at two
  // through the whole one-second retry.
  std::thread other([done = release.get_future()] { done.wait(); });
  const int status = testing::runAsUser([] { return 0; });
  release.set_value();
  other.join();
  EXPECT_EQ(status, -1);
}

TEST(RunAsUser, AChildThatDoesNotEndIsKilledAtTheLimit) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to act as another user)");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::runAsUser(
                [] {
                  // Pauses forever, so only the 300 ms kill ends the child. The 30 s bound shows
                  // the default 120 s limit was not used.
                  for (;;) ::pause();
                  return 0;
                },
                testing::kNobody, testing::kNobody, 300ms),
            -1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

}  // namespace
}  // namespace velmira
