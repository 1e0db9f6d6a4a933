/*
 * Drives the update controller with a counting change callback to pin down its only two states.
 */
#include "app/unconfigured_app_updates.h"

#include <gtest/gtest.h>

namespace velmira {
namespace {

TEST(UnconfiguredAppUpdates, StaysIdleUntilAManualCheckReportsError) {
  UnconfiguredAppUpdates updates;
  int changes = 0;
  updates.setChanged([&] { ++changes; });
  updates.start();
  updates.install();
  EXPECT_EQ(updates.status(),
            nlohmann::json({{"state", "idle"}, {"version", ""}, {"manual", false}}));
  EXPECT_EQ(changes, 0);
  // Only a check changes anything: "error", manual true, and one callback run.
  updates.check();
  EXPECT_EQ(updates.status(),
            nlohmann::json({{"state", "error"}, {"version", ""}, {"manual", true}}));
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace velmira
