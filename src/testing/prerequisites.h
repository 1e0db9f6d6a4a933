// What a test needs of the machine rather than of its peers: a fault-injection tool that can
// act (strace able to trace), a volume (a reflink file system, a private tmpfs) or a privilege
// (root). CI runs as root on a machine that grants all of them, so there a missing one is a
// fault of the run and fails the test; elsewhere (an ordinary user's run) the test skips with
// the reason.
//
// A missing peer (a program or package the test runs against, which scripts/install-deps
// brings) is the other rule, VELMIRA_MISSING_PEER() in codex_peers.h: it fails under
// VELMIRA_REQUIRE_PEERS, which every full scripts/test run sets, whoever runs it.
#pragma once

#include <gtest/gtest.h>

namespace velmira::testing {

// True when $CI is set and neither empty, "0" nor "false" (CI=true in CI).
bool prerequisitesRequired();

}  // namespace velmira::testing

// Ends the current test unless `condition` holds: a failure in CI, a skip elsewhere, either
// saying what is missing. `prerequisite` names it; more of the reason may be streamed in:
//   VELMIRA_NEED(testing::canSwitchUser(), "root (to drop to another user)");
//   VELMIRA_NEED(volume.mounted(), "a reflink file system") << ": " << volume.reason();
// In a fixture's SetUp it ends only SetUp: a derived SetUp checks IsSkipped() and
// HasFatalFailure() before it goes on.
#define VELMIRA_NEED(condition, prerequisite)                            \
  GTEST_AMBIGUOUS_ELSE_BLOCKER_                                          \
  if (condition) {                                                       \
  } else                                                                 \
    return GTEST_MESSAGE_(::velmira::testing::prerequisitesRequired()    \
                              ? "A prerequisite is missing (CI=true)"    \
                              : "Skipped",                               \
                          ::velmira::testing::prerequisitesRequired()    \
                              ? ::testing::TestPartResult::kFatalFailure \
                              : ::testing::TestPartResult::kSkip)        \
           << "needs " << prerequisite
