#include "companion/tavik_codex_status.h"

#include <gtest/gtest.h>

#include <system_error>

#include "common/creation_error.h"
#include "companion/companion_texts.h"

namespace velmira {
namespace {

using nlohmann::json;
using std::chrono::seconds;
using std::chrono::system_clock;

struct StatusTest : ::testing::Test {
  // 2026-01-31T09:15:02Z and a fraction, so that a fraction in the output would show.
  ManualWallClock clock{system_clock::time_point(seconds(1'769'850'902)) +
                        std::chrono::milliseconds(347)};
  TavikCodexStatus status{clock};
};

TEST_F(StatusTest, FreshSnapshotHasExactlyTheThirteenKeys) {
  const json expected = {
      {"phase", "disconnected"},
      {"detail", companion_text::kInitialDetail},
      {"authenticated", false},
      {"account", ""},
      {"requestId", nullptr},
      {"result", nullptr},
      {"mcpRead", false},
      {"runtimeVersion", "0.154.0"},
      {"contextProvided", false},
      {"inputDelivery", json::object()},
      {"modelFacts", json::object()},
      {"tokenUsage", json::object()},
      {"progress", {{"events", json::array()}, {"outputCharacters", 0}, {"lastOutputAt", nullptr}}},
  };
  EXPECT_EQ(status.snapshot(), expected);
}

TEST_F(StatusTest, ActivityIsRecordedOnceWithTheFirstTimeInUTCSeconds) {
  status.recordActivity("connecting", companion_text::kActivityConnecting);
  clock.advance(seconds(5));
  status.recordActivity("connecting", "other");
  const auto events = status.snapshot()["progress"]["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"id", "connecting"},
                             {"label", companion_text::kActivityConnecting},
                             {"at", "2026-01-31T09:15:02Z"}}));
}

TEST_F(StatusTest, OutputCountsUserPerceivedCharactersPerItem) {
  status.receivedOutput("", "a", false);
  EXPECT_TRUE(status.snapshot()["progress"]["lastOutputAt"].is_null());
  EXPECT_TRUE(status.activity.empty());

  status.receivedOutput("abc", "a", false);
  status.receivedOutput(
      "e\xCC\x81"
      "fgh",
      "a", false);  // "é" as e + combining acute: one
  EXPECT_EQ(status.snapshot()["progress"]["outputCharacters"], 7);
  status.receivedOutput("0123456789", "a", true);
  EXPECT_EQ(status.snapshot()["progress"]["outputCharacters"], 10);
  status.receivedOutput("\xE4\xBD\xA0\xE5\xA5\xBD\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3!", "b", false);
  EXPECT_EQ(status.snapshot()["progress"]["outputCharacters"], 14);  // 你, 好, a flag, "!"

  const auto progress = status.snapshot()["progress"];
  EXPECT_EQ(progress["lastOutputAt"], "2026-01-31T09:15:02Z");
  ASSERT_EQ(progress["events"].size(), 1u);
  EXPECT_EQ(progress["events"][0]["id"], "output-started");
}

TEST_F(StatusTest, FailedShowsACreationErrorsTextAndTheGenericTextOtherwise) {
  status.failed(std::make_exception_ptr(CreationError("原因")));
  EXPECT_EQ(status.phase, "failed");
  EXPECT_EQ(status.detail, "原因");
  status.failed(std::make_exception_ptr(std::runtime_error("disk")));
  EXPECT_EQ(status.detail, companion_text::kGenericFailure);

  // The page reads the fixed texts; why stays beside them, out of the snapshot.
  EXPECT_EQ(status.failureCause, "disk");
  status.failed(std::make_exception_ptr(std::system_error(EPIPE, std::generic_category())));
  EXPECT_EQ(status.detail, companion_text::kGenericFailure);
  EXPECT_EQ(status.failureCause, std::generic_category().message(EPIPE));
  status.failed(std::make_exception_ptr(CreationError("原因", "why")));
  EXPECT_EQ(status.detail, "原因");
  EXPECT_EQ(status.failureCause, "why");
  EXPECT_EQ(status.snapshot().dump().find("why"), std::string::npos);
}

}  // namespace
}  // namespace velmira
