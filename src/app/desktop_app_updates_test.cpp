/*
 * Tests drive DesktopAppUpdates with a fake that acts as both controller and updater, a manual
 * queue whose timers fire only when advanced, and a manual clock. make() builds a fresh object
 * whose factory copies framework_ into a new fake exposed as live_. It also logs each reported
 * phase into phases_ and answers restart asks from canRestart_. Tests then play the framework's
 * callbacks on the object directly and check phases, counts and pending timers.
 */
#include "app/desktop_app_updates.h"

#include <gtest/gtest.h>

#include "common/manual_queue.h"
#include "testing/platform/fakes.h"

namespace velmira {
namespace {

using std::chrono::seconds;
using testing::FakeBundleInfo;
using SystemTime = std::chrono::system_clock::time_point;

// Scheme and host match the default download address that item() builds, so those offers pass
// vetting.
const std::string kFeed = "https://updates.example.com/feed.json";

// The framework as the controller drives it: records what it was asked, and lets the test play
// its callbacks.
struct FakeFramework final : UpdaterController, Updater {
  bool startUpdater(UpdateError* error) override {
    ++starts;
    // The error code is filled only on failure; the controller reports error without reading it.
    if (!startSucceeds && error) error->code = 1;
    return startSucceeds;
  }
  Updater& updater() override { return *this; }
  bool automaticallyChecksForUpdates() const override { return automatic; }
  std::optional<SystemTime> lastUpdateCheckDate() const override { return lastCheck; }
  bool sessionInProgress() const override { return inSession; }
  void checkForUpdatesInBackground() override { ++checks; }

  bool startSucceeds = true;
  bool automatic = true;
  bool inSession = false;
  std::optional<SystemTime> lastCheck;
  int starts = 0, checks = 0;
};

// The default address is one vetting accepts for the given version; the display version is
// "Version " plus it, which status() then shows.
UpdateItem item(std::string version, std::optional<std::string> url = std::nullopt) {
  if (!url) url = "https://updates.example.com/downloads/velmira-macos-" + version + "-intel.zip";
  return UpdateItem{url, version, "Version " + version};
}

class DesktopAppUpdatesTest : public ::testing::Test {
 protected:
  DesktopAppUpdatesTest() {
    bundle_.info = {{std::string(kUpdateFeedURLKey), kFeed},
                    {std::string(kUpdatePublicKeyKey), "key"}};
  }

  DesktopAppUpdates& make() {
    // Each call replaces updates_, destroying the previous object and ending any wait it ran.
    updates_ = std::make_unique<DesktopAppUpdates>(
        queue_, bundle_,
        [this](UpdaterDelegate& delegate) {
          delegate_ = &delegate;
          // A copy: changing framework_ later affects only the next controller, so tests adjust
          // the running one through live_.
          auto made = std::make_unique<FakeFramework>(framework_);
          live_ = made.get();
          return made;
        },
        clock_);
    // Reads status() inside the callback, which works because report() stores the word before
    // notifying.
    updates_->setChanged([this] { phases_.push_back(updates_->status()["state"]); });
    updates_->setCanRestart([this]() -> Task<bool> {
      ++restartAsks_;
      // Read at each ask, so a test flips the answer between queue advances.
      co_return canRestart_;
    });
    return *updates_;
  }
  DesktopAppUpdates& started() {
    // Automatic checks off, so start() triggers no background check and the check count begins at
    // zero.
    framework_.automatic = false;
    make().start();
    return *updates_;
  }
  std::string phase() const { return updates_->status()["state"]; }
  // Plays the framework's way from an accepted offer to a held installation.
  void offerReady(const UpdateItem& offer) {
    // An empty optional means the offer was accepted.
    ASSERT_FALSE(updates_->shouldProceedWithUpdate(offer));
    updates_->willDownloadUpdate(offer);
    updates_->didDownloadUpdate(offer);
    EXPECT_TRUE(updates_->willInstallUpdateOnQuit(offer, [this] { ++installs_; }));
  }

  ManualQueue queue_;
  FakeBundleInfo bundle_;
  FakeFramework framework_;  // the settings the next controller starts with
  FakeFramework* live_ = nullptr;
  UpdaterDelegate* delegate_ = nullptr;
  ManualWallClock clock_{SystemTime(seconds(1'800'000'000))};
  std::unique_ptr<DesktopAppUpdates> updates_;
  std::vector<std::string> phases_;
  bool canRestart_ = false;
  int restartAsks_ = 0, installs_ = 0;
};

TEST_F(DesktopAppUpdatesTest, StartChecksInTheBackgroundOnceADayHasPassed) {
  struct Case {
    const char* name;
    bool automatic;
    std::optional<seconds> sinceLastCheck;
    int checks;
  } cases[] = {
      {"never checked", true, std::nullopt, 1},
      {"86,399 s ago", true, seconds(86'399), 0},
      {"86,400 s ago", true, seconds(86'400), 1},
      {"automatic checks off", false, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    framework_.automatic = c.automatic;
    // Cleared so one case's last check does not carry into the next.
    framework_.lastCheck.reset();
    if (c.sinceLastCheck) framework_.lastCheck = clock_.now() - *c.sinceLastCheck;
    // Each case builds a new object, so start() runs against a fresh controller.
    make().start();
    ASSERT_NE(live_, nullptr);
    EXPECT_EQ(live_->starts, 1) << c.name;
    EXPECT_EQ(live_->checks, c.checks) << c.name;
    EXPECT_EQ(phase(), "idle") << c.name;
  }
}

TEST_F(DesktopAppUpdatesTest, WithoutBothInfoEntriesUpdatesStayOff) {
  // Each pass removes one entry; the other was restored by the pass before, so only one is missing
  // at a time.
  for (const auto& missing : {kUpdateFeedURLKey, kUpdatePublicKeyKey}) {
    bundle_.info.erase(std::string(missing));
    live_ = nullptr;
    make().start();
    EXPECT_EQ(live_, nullptr);
    EXPECT_EQ(phase(), "idle");
    // A manual check reports "error": no updater ever started.
    updates_->check();
    EXPECT_EQ(updates_->status(),
              (nlohmann::json{{"state", "error"}, {"version", ""}, {"manual", true}}));
    // Restored with any text; start() only needs the entry to exist.
    bundle_.info[std::string(missing)] = "x";
  }
}

TEST_F(DesktopAppUpdatesTest, AFailedStartReportsError) {
  framework_.startSucceeds = false;
  make().start();
  EXPECT_EQ(phase(), "error");
  // started_ stays false, so the manual check below reports error without reaching the framework.
  EXPECT_EQ(live_->checks, 0);
  updates_->check();
  EXPECT_EQ(live_->checks, 0);
}

TEST_F(DesktopAppUpdatesTest, ManualCheck) {
  auto& updates = started();
  updates.check();
  EXPECT_EQ(phases_, (std::vector<std::string>{"checking"}));
  EXPECT_EQ(live_->checks, 1);
  EXPECT_TRUE(updates.status()["manual"]);

  // While the framework is busy (a background check, here) no second check starts; the answer
  // says that one runs.
  updates.didNotFindUpdate(UpdateError{});
  live_->inSession = true;
  updates.check();
  EXPECT_EQ(live_->checks, 1);
  // The busy check reports checking because current does not already say that work runs.
  EXPECT_EQ(phases_, (std::vector<std::string>{"checking", "current", "checking"}));
  // A download under way keeps its word.
  updates.willDownloadUpdate(item("1.2.3"));
  updates.check();
  EXPECT_EQ(live_->checks, 1);
  EXPECT_EQ(phase(), "downloading");
  // Still four words: the check made while downloading reported nothing.
  EXPECT_EQ(phases_.size(), 4u);
  live_->inSession = false;

  // Nothing while an update is ready: the phase stays.
  offerReady(item("1.2.3"));
  // With an installation held, check() returns before touching the framework.
  updates.check();
  EXPECT_EQ(live_->checks, 1);
  EXPECT_EQ(updates.status(),
            (nlohmann::json{{"state", "ready"}, {"version", "Version 1.2.3"}, {"manual", true}}));
}

TEST_F(DesktopAppUpdatesTest, VettingOfferedUpdates) {
  const std::string base = "https://updates.example.com";
  const std::string path = "/downloads/velmira-macos-1.2.3-intel.zip";
  // Rejections cover a missing or foreign address, an explicit :443 against a feed with no port,
  // http, any query or fragment even when empty, user info, malformed versions, and any path other
  // than the exact expected one.
  struct Case {
    std::string version;
    std::optional<std::string> url;
    bool accepted;
  } cases[] = {
      {"1.2.3", base + path, true},
      {"0.0.0", base + "/downloads/velmira-macos-0.0.0-intel.zip", true},
      {"10.20.300", base + "/downloads/velmira-macos-10.20.300-intel.zip", true},
      {"1.2.3", std::nullopt, false},
      {"1.2.3", "https://other.example.com" + path, false},
      {"1.2.3", "https://updates.example.com:443" + path, false},
      {"1.2.3", "http://updates.example.com" + path, false},
      {"1.2.3", base + path + "?x=1", false},
      {"1.2.3", base + path + "?", false},
      {"1.2.3", base + path + "#top", false},
      {"1.2.3", "https://user@updates.example.com" + path, false},
      {"1.2.3", "https://user:pw@updates.example.com" + path, false},
      {"01.2.3", base + "/downloads/velmira-macos-01.2.3-intel.zip", false},
      {"1.02.3", base + "/downloads/velmira-macos-1.02.3-intel.zip", false},
      {"1.2", base + "/downloads/velmira-macos-1.2-intel.zip", false},
      {"v1.2.3", base + "/downloads/velmira-macos-v1.2.3-intel.zip", false},
      {"1.2.3.4", base + "/downloads/velmira-macos-1.2.3.4-intel.zip", false},
      {"1.2.3", base + "/downloads/velmira-macos-1.2.4-intel.zip", false},
      {"1.2.3", base + "/downloads/velmira-macos-1.2.3-arm64.zip", false},
      {"1.2.3", base + "/downloads/velmira-macos-1.2.3-intel.tar.gz", false},
      {"1.2.3", base + "/velmira-macos-1.2.3-intel.zip", false},
      {"1.2.3", base + "/downloads/velmira-macos-1.2.3-intel.zip/", false},
      {"1.2.3", "not a url", false},
  };
  auto& updates = started();
  for (const auto& c : cases) {
    // Version and display version are the same here; only the version is vetted.
    const UpdateItem offer{c.url, c.version, c.version};
    const auto refusal = updates.shouldProceedWithUpdate(offer);
    EXPECT_EQ(!refusal, c.accepted) << c.version << " " << c.url.value_or("(none)");
    if (refusal) {
      // Every refusal carries the same URL error.
      EXPECT_EQ(refusal->domain, kURLErrorDomain);
      EXPECT_EQ(refusal->code, kURLErrorBadServerResponse);
    }
  }
  // The feed's port counts too; a feed that does not parse accepts nothing.
  EXPECT_TRUE(
      DesktopAppUpdates::acceptable("https://updates.example.com:8443/feed",
                                    item("1.2.3", "https://updates.example.com:8443" + path)));
  // The default item has no port, so it fails against a feed on 8443.
  EXPECT_FALSE(
      DesktopAppUpdates::acceptable("https://updates.example.com:8443/feed", item("1.2.3")));
  EXPECT_FALSE(DesktopAppUpdates::acceptable("feed", item("1.2.3")));
  EXPECT_FALSE(DesktopAppUpdates::acceptable(std::nullopt, item("1.2.3")));
}

TEST_F(DesktopAppUpdatesTest, ProgressWords) {
  auto& updates = started();
  const auto offer = item("2.0.0");
  offerReady(offer);
  // The three callbacks of offerReady report in order.
  EXPECT_EQ(phases_, (std::vector<std::string>{"downloading", "verifying", "ready"}));
  EXPECT_EQ(updates.status()["version"], "Version 2.0.0");
}

TEST_F(DesktopAppUpdatesTest, InstallWaitsUntilARestartIsSafe) {
  auto& updates = started();
  offerReady(item("2.0.0"));
  // Cleared so the checks below see only the words the wait reports.
  phases_.clear();

  updates.install();
  // The first ask happens inside install(), before any time passes.
  EXPECT_EQ(restartAsks_, 1);
  EXPECT_EQ(phase(), "waiting");
  // A second press while waiting starts no second wait.
  updates.install();
  EXPECT_EQ(restartAsks_, 1);

  // The poll interval is 2 s: after 1 s no new ask, after 2 s the second.
  queue_.advance(seconds(1));
  EXPECT_EQ(restartAsks_, 1);
  queue_.advance(seconds(1));
  EXPECT_EQ(restartAsks_, 2);
  EXPECT_EQ(phases_, (std::vector<std::string>{"waiting"}));  // "waiting" is reported once

  canRestart_ = true;
  // The third ask answers safe: restarting is reported, the held installation runs once, and no
  // timer remains.
  queue_.advance(seconds(2));
  EXPECT_EQ(restartAsks_, 3);
  EXPECT_EQ(phases_, (std::vector<std::string>{"waiting", "restarting"}));
  EXPECT_EQ(installs_, 1);
  EXPECT_EQ(queue_.pendingTimers(), 0u);

  // The framework then asks to postpone the relaunch, which waits the same way.
  int relaunches = 0;
  canRestart_ = false;
  // The relaunch callback passes through the same loop, with a fresh wait.
  EXPECT_TRUE(updates.shouldPostponeRelaunchForUpdate(item("2.0.0"), [&] { ++relaunches; }));
  EXPECT_EQ(phase(), "waiting");
  canRestart_ = true;
  queue_.advance(seconds(2));
  EXPECT_EQ(relaunches, 1);
  EXPECT_EQ(phase(), "restarting");
}

TEST_F(DesktopAppUpdatesTest, QuitCancelledReturnsAHeldInstallationToReady) {
  auto& updates = started();
  // With nothing held, quitCancelled leaves idle alone.
  updates.quitCancelled();
  EXPECT_EQ(phase(), "idle");
  offerReady(item("2.0.0"));
  updates.install();
  EXPECT_EQ(phase(), "waiting");
  updates.quitCancelled();
  EXPECT_EQ(phase(), "ready");
}

// A reason outside the known ones (99) falls to current like an absent one.
TEST_F(DesktopAppUpdatesTest, NoUpdateReasons) {
  struct Case {
    std::optional<int> reason;
    const char* phase;
  } cases[] = {
      {NoUpdateReason::systemTooOld, "incompatible"},
      {NoUpdateReason::systemTooNew, "incompatible"},
      {NoUpdateReason::onNewerThanLatestVersion, "ahead"},
      {NoUpdateReason::onLatestVersion, "current"},
      {NoUpdateReason::unknown, "current"},
      {std::nullopt, "current"},
      {99, "current"},
  };
  auto& updates = started();
  for (const auto& c : cases) {
    updates.didNotFindUpdate(
        UpdateError{std::string(kUpdateErrorDomain), UpdateErrorCode::noUpdate, c.reason, ""});
    EXPECT_EQ(phase(), c.phase) << c.reason.value_or(-1);
  }
}

// Only the framework's own no-update abort keeps the installation and its wait; any other domain
// or code drops both, including noUpdate from a foreign domain.
TEST_F(DesktopAppUpdatesTest, Aborts) {
  struct Case {
    std::string domain;
    int code;
    const char* phase;  // none: unchanged
    bool dropsInstallation;
  } cases[] = {
      {std::string(kUpdateErrorDomain), UpdateErrorCode::noUpdate, "waiting", false},
      {std::string(kUpdateErrorDomain), UpdateErrorCode::signature, "invalidSignature", true},
      {std::string(kUpdateErrorDomain), UpdateErrorCode::downloadFailed, "error", true},
      {std::string(kURLErrorDomain), kURLErrorBadServerResponse, "error", true},
      {"ElsewhereDomain", UpdateErrorCode::signature, "error", true},
      {"ElsewhereDomain", UpdateErrorCode::noUpdate, "error", true},
  };
  for (const auto& c : cases) {
    // A new object each pass; replacing the old one ends its wait, so the timer count is per case.
    auto& updates = started();
    offerReady(item("2.0.0"));
    updates.install();
    ASSERT_EQ(phase(), "waiting");
    updates.didAbortWithError(UpdateError{c.domain, c.code, std::nullopt, ""});
    EXPECT_EQ(phase(), c.phase) << c.domain << " " << c.code;
    // A dropped installation ends the wait and can no longer be installed.
    EXPECT_EQ(queue_.pendingTimers(), c.dropsInstallation ? 0u : 1u);
    // For a kept installation quitCancelled returns to ready and install() is ignored because the
    // wait still runs; for a dropped one both do nothing and the abort's word stays.
    updates.quitCancelled();
    updates.install();
    EXPECT_EQ(phase(), c.dropsInstallation ? c.phase : "ready");
  }
}

TEST_F(DesktopAppUpdatesTest, AWaitEndsWithItsOwner) {
  auto& updates = started();
  offerReady(item("2.0.0"));
  updates.install();
  ASSERT_EQ(queue_.pendingTimers(), 1u);
  // Destroying the owner cancels the pending poll timer.
  updates_.reset();
  EXPECT_EQ(queue_.pendingTimers(), 0u);
  queue_.advance(seconds(10));
  // No further ask or install after the owner is gone, even with time advanced.
  EXPECT_EQ(restartAsks_, 1);
  EXPECT_EQ(installs_, 0);
}

}  // namespace
}  // namespace velmira
