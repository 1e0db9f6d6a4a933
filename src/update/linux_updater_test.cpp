#include "update/linux_updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <random>
#include <thread>

#include "common/glib_queue.h"
#include "testing/as_user.h"
#include "testing/download/loopback_https_server.h"
#include "testing/platform/fakes.h"
#include "testing/prerequisites.h"
#include "testing/pump.h"
#include "testing/update/update_test_support.h"
#include "update/update_feed.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using testing::bundleEntries;
using testing::HttpsReply;
using testing::HttpsRequestSeen;
using testing::LoopbackHttpsServer;
using testing::makeZip;
using testing::TempDir;
using testing::TestSigningKey;

constexpr const char* kHost = "updates.example.test";
// Served by the same test server, with a certificate of its own name.
constexpr const char* kOtherHost = "other.example.test";
const std::string kArchivePath = "/downloads/velmira-macos-2.0.0-intel.zip";

// A feed with an older item and `version`, its archive at kArchivePath.
std::string feedOffering(const std::string& version, std::uint64_t length,
                         const std::string& signature) {
  return nlohmann::json{{"items",
                         {{{"version", "1.5.0"},
                           {"url", std::string("https://") + kHost + "/old.zip"},
                           {"length", 10},
                           {"signature", "AAAA"}},
                          {{"version", version},
                           {"displayVersion", "Velmira " + version},
                           {"url", std::string("https://") + kHost + kArchivePath},
                           {"length", length},
                           {"signature", signature}}}}}
      .dump();
}

// Approves every offer and records the framework's calls.
struct RecordingDelegate final : UpdaterDelegate {
  std::optional<UpdateError> shouldProceedWithUpdate(const UpdateItem& item) override {
    calls.push_back("proceed " + item.version);
    offered = item;
    return refuse;
  }
  void willDownloadUpdate(const UpdateItem&) override { calls.push_back("willDownload"); }
  void didDownloadUpdate(const UpdateItem&) override { calls.push_back("didDownload"); }
  bool willInstallUpdateOnQuit(const UpdateItem& item, std::function<void()> now) override {
    calls.push_back("ready " + item.displayVersion);
    installNow = std::move(now);
    return true;
  }
  bool shouldPostponeRelaunchForUpdate(const UpdateItem&, std::function<void()> go) override {
    calls.push_back("postpone");
    relaunch = std::move(go);
    return true;
  }
  void didNotFindUpdate(const UpdateError& error) override {
    calls.push_back("none " + std::to_string(error.noUpdateReason.value_or(-1)));
  }
  void didAbortWithError(const UpdateError& error) override {
    calls.push_back("abort " + std::to_string(error.code));
    description = error.description;
  }
  bool finished() const {
    return !calls.empty() &&
           (calls.back().starts_with("ready") || calls.back().starts_with("abort"));
  }

  std::vector<std::string> calls;
  std::string description;  // of the last abort
  std::optional<UpdateItem> offered;
  std::optional<UpdateError> refuse;
  std::function<void()> installNow, relaunch;
};

class LinuxUpdaterTest : public ::testing::Test {
 protected:
  LinuxUpdaterTest()
      : server_({kHost, kOtherHost}, [this](const HttpsRequestSeen& seen) { return answer(seen); }),
        client_(queue_, clientOptions()) {
    bundle_ = apps_ / "Velmira.app";
    testing::writeBundle(bundle_, "1.0.0");
    info_.info = {{std::string(kUpdateFeedURLKey), std::string("https://") + kHost + "/feed.json"},
                  {std::string(kUpdatePublicKeyKey), key_.publicKey()},
                  {"CFBundleShortVersionString", "1.0.0"}};
    offer("2.0.0", makeZip(bundleEntries("2.0.0")));
  }

  void offer(const std::string& version, std::string archive, std::string signature = {},
             std::optional<std::uint64_t> length = std::nullopt) {
    archive_ = std::move(archive);
    if (signature.empty()) signature = key_.sign(archive_);
    feed_ = feedOffering(version, length.value_or(archive_.size()), signature);
  }
  HttpsReply answer(const HttpsRequestSeen& seen) {
    if (seen.target == "/feed.json" && feedRedirect_) {
      return HttpsReply{.status = 302, .headers = {{"Location", *feedRedirect_}}};
    }
    if (seen.target == "/feed.json" || seen.target == "/moved.json") {
      return HttpsReply{.status = feedStatus_, .body = feed_};
    }
    if (seen.target == kArchivePath) {
      std::this_thread::sleep_for(archiveDelay_);
      return HttpsReply{.body = archive_, .end = archiveEnd_};
    }
    return HttpsReply{.status = 404};
  }
  // The server's own options, with a short stall limit, and kHost on port 8443 sent to the
  // same server.
  HttpsClientOptions clientOptions() const {
    auto options = server_.clientOptions();
    options.lowSpeedTime = std::chrono::seconds(1);
    options.connectTo.push_back(std::string(kHost) +
                                ":8443:127.0.0.1:" + std::to_string(server_.port()));
    return options;
  }

  std::unique_ptr<LinuxUpdater> make(HttpsClient* client = nullptr) {
    LinuxUpdaterServices services{queue_,
                                  client ? *client : client_,
                                  info_,
                                  defaults_,
                                  bundle_,
                                  clock_,
                                  [this](const fs::path& exe) {
                                    relaunched_ = exe;
                                    return true;
                                  },
                                  [this] { ++terminations_; },
                                  exchange_,
                                  limits_,
                                  data_ / "data",
                                  feedTimeout_};
    auto updater = std::make_unique<LinuxUpdater>(services, delegate_);
    UpdateError error;
    EXPECT_TRUE(updater->startUpdater(&error)) << error.description;
    return updater;
  }
  void checkAndWait(LinuxUpdater& updater) {
    updater.checkForUpdatesInBackground();
    EXPECT_TRUE(updater.sessionInProgress());
    EXPECT_TRUE(testing::pumpUntil(
        queue_, [&] { return delegate_.finished(); }, std::chrono::seconds(120)))
        << "the update session never ended";
  }
  std::string installedMarker() const { return testing::readFile(bundle_ / "Contents" / "marker"); }
  int itemsBesideTheBundle() const {
    return static_cast<int>(
        std::distance(fs::directory_iterator(apps_.path()), fs::directory_iterator()));
  }

  GLibQueue queue_;
  ManualWallClock clock_{
      std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  TestSigningKey key_;
  TempDir apps_;
  fs::path bundle_;
  testing::FakeBundleInfo info_;
  testing::FakeUserDefaults defaults_;
  std::string feed_, archive_;
  LoopbackHttpsServer server_;
  HttpsClient client_;
  RecordingDelegate delegate_;
  std::optional<fs::path> relaunched_;
  int terminations_ = 0;
  ExchangeNames exchange_ = exchangeNames;
  UnpackLimits limits_;
  TempDir data_;
  std::optional<std::string> feedRedirect_;
  int feedStatus_ = 200;
  HttpsReply::End archiveEnd_ = HttpsReply::End::complete;
  std::chrono::milliseconds archiveDelay_{0};
  std::chrono::milliseconds feedTimeout_ = std::chrono::minutes(1);
};

TEST_F(LinuxUpdaterTest, AnOfferedUpdateIsInstalledWhenTheApplicationQuits) {
  auto updater = make();
  EXPECT_TRUE(updater->automaticallyChecksForUpdates());
  EXPECT_FALSE(updater->lastUpdateCheckDate());
  checkAndWait(*updater);
  EXPECT_EQ(delegate_.calls, (std::vector<std::string>{"proceed 2.0.0", "willDownload",
                                                       "didDownload", "ready Velmira 2.0.0"}))
      << delegate_.description;
  ASSERT_TRUE(delegate_.offered) << delegate_.description;
  EXPECT_EQ(delegate_.offered->downloadURL, std::string("https://") + kHost + kArchivePath);
  EXPECT_TRUE(updater->lastUpdateCheckDate());
  // Held: the installed bundle is untouched until the application quits.
  EXPECT_EQ(installedMarker(), "1.0.0");
  EXPECT_TRUE(updater->sessionInProgress());
  updater.reset();
  EXPECT_EQ(installedMarker(), "2.0.0");
  EXPECT_EQ(fs::read_symlink(bundle_ / "Contents" / "current"), "marker");
  EXPECT_EQ(itemsBesideTheBundle(), 1);
  EXPECT_FALSE(relaunched_);
}

TEST_F(LinuxUpdaterTest, InstallingOnRequestRelaunchesWhenTheDelegateSaysSo) {
  auto updater = make();
  checkAndWait(*updater);
  ASSERT_TRUE(delegate_.installNow);
  delegate_.installNow();
  EXPECT_EQ(installedMarker(), "2.0.0");
  EXPECT_EQ(delegate_.calls.back(), "postpone");
  EXPECT_FALSE(relaunched_);
  delegate_.relaunch();
  EXPECT_EQ(relaunched_, bundle_ / "Contents" / "MacOS" / "Velmira");
  EXPECT_EQ(terminations_, 1);
  updater.reset();
  EXPECT_EQ(itemsBesideTheBundle(), 1);
}

TEST_F(LinuxUpdaterTest, ATamperedArchiveIsNeverUnpacked) {
  std::string archive = makeZip(bundleEntries("2.0.0"));
  const std::string signature = key_.sign(archive);
  archive[archive.size() / 2] ^= 1;
  offer("2.0.0", archive, signature);
  auto updater = make();
  checkAndWait(*updater);
  EXPECT_EQ(delegate_.calls.back(), "abort " + std::to_string(UpdateErrorCode::signature));
  EXPECT_FALSE(updater->sessionInProgress());
  updater.reset();
  EXPECT_EQ(installedMarker(), "1.0.0");
  EXPECT_EQ(itemsBesideTheBundle(), 1);
}

TEST_F(LinuxUpdaterTest, AnArchiveThatLeavesTheBundleIsRefused) {
  auto entries = bundleEntries("2.0.0");
  entries.push_back({testing::ZipEntry::link, "Velmira.app/escape", "../../elsewhere"});
  offer("2.0.0", makeZip(entries));
  auto updater = make();
  checkAndWait(*updater);
  EXPECT_EQ(delegate_.calls.back(), "abort " + std::to_string(UpdateErrorCode::unpackFailed));
  updater.reset();
  EXPECT_EQ(installedMarker(), "1.0.0");
  EXPECT_EQ(itemsBesideTheBundle(), 1);
}

TEST_F(LinuxUpdaterTest, ABundleThatIsNotTheFeedsNewerVersionIsRefused) {
  // Each archive is genuinely signed; only the bundle inside says another version.
  struct Case {
    const char* name;
    std::vector<testing::ZipEntry> entries;
  } cases[] = {
      {"an older release under the feed's new version", bundleEntries("0.5.0")},
      {"the installed release again", bundleEntries("1.0.0")},
      {"another version than the feed's", bundleEntries("2.0.1")},
      {"no version",
       {{testing::ZipEntry::folder, "Velmira.app/"},
        {testing::ZipEntry::file, "Velmira.app/Contents/Info.json", "{}"}}},
      {"Info.json is not JSON",
       {{testing::ZipEntry::folder, "Velmira.app/"},
        {testing::ZipEntry::file, "Velmira.app/Contents/Info.json", "2.0.0"}}},
  };
  for (const auto& c : cases) {
    offer("2.0.0", makeZip(c.entries));
    delegate_.calls.clear();
    auto updater = make();
    checkAndWait(*updater);
    EXPECT_EQ(delegate_.calls.back(), "abort " + std::to_string(UpdateErrorCode::signature))
        << c.name;
    EXPECT_FALSE(delegate_.installNow) << c.name;
    updater.reset();
    EXPECT_EQ(installedMarker(), "1.0.0") << c.name;
    EXPECT_EQ(itemsBesideTheBundle(), 1) << c.name;
  }
}

TEST_F(LinuxUpdaterTest, AnArchivePastTheUnpackCapLeavesNoStagingFolder) {
  auto entries = bundleEntries("2.0.0");
  entries.push_back(
      {testing::ZipEntry::file, "Velmira.app/Contents/zeros", std::string(4 << 20, 'z')});
  offer("2.0.0", makeZip(entries));
  limits_.bytes = 1 << 20;
  auto updater = make();
  checkAndWait(*updater);
  EXPECT_EQ(delegate_.calls.back(), "abort " + std::to_string(UpdateErrorCode::unpackFailed));
  EXPECT_EQ(itemsBesideTheBundle(), 1);
  updater.reset();
  EXPECT_EQ(installedMarker(), "1.0.0");
}

int refuseSwap(const char*, const char*) {
  errno = EINVAL;
  return -1;
}

TEST_F(LinuxUpdaterTest, ASwapThatCannotHappenIsReportedBeforeTheDownload) {
  exchange_ = refuseSwap;
  auto updater = make();
  checkAndWait(*updater);
  EXPECT_EQ(delegate_.calls,
            (std::vector<std::string>{"proceed 2.0.0",
                                      "abort " + std::to_string(UpdateErrorCode::installFailed)}));
  EXPECT_EQ(server_.requests().size(), 1u);  // the feed alone
  EXPECT_FALSE(delegate_.installNow);
  EXPECT_FALSE(updater->sessionInProgress());
  EXPECT_EQ(itemsBesideTheBundle(), 1);  // neither staging nor probe folders
  updater.reset();
  EXPECT_EQ(installedMarker(), "1.0.0");
  EXPECT_EQ(itemsBesideTheBundle(), 1);
}

// An exchange that works until the test says otherwise: the file system changed after the
// update was found ready.
bool exchangeRefused = false;
int exchangeUntilRefused(const char* first, const char* second) {
  return exchangeRefused ? refuseSwap(first, second) : exchangeNames(first, second);
}

TEST_F(LinuxUpdaterTest, AnInstallThatFailsAtQuitIsReportedByTheNextStart) {
  exchange_ = exchangeUntilRefused;
  exchangeRefused = false;
  auto updater = make();
  checkAndWait(*updater);
  ASSERT_EQ(delegate_.calls.back(), "ready Velmira 2.0.0");
  exchangeRefused = true;
  updater.reset();
  exchangeRefused = false;
  EXPECT_EQ(installedMarker(), "1.0.0");
  EXPECT_EQ(itemsBesideTheBundle(), 1);
  // In the data folder, made for it.
  const fs::path record = data_ / "data" / std::string(kInstallFailureRecord);
  struct stat st {};
  ASSERT_EQ(::lstat(record.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The next start reports it once, as an installation failure, and removes the record.
  delegate_.calls.clear();
  updater = make();
  EXPECT_EQ(delegate_.calls,
            (std::vector<std::string>{"abort " + std::to_string(UpdateErrorCode::installFailed)}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
  delegate_.calls.clear();
  updater = make();
  EXPECT_TRUE(delegate_.calls.empty());
}

TEST_F(LinuxUpdaterTest, RedirectsAreFollowedOnlyToTheFeedsOrigin) {
  struct Case {
    std::string to;
    bool followed;
  } cases[] = {
      {std::string("https://") + kHost + "/moved.json", true},
      {std::string("https://") + kHost + ":443/moved.json", true},
      {std::string("https://") + kHost + ":8443/moved.json", false},
      {std::string("http://") + kHost + "/moved.json", false},
      {std::string("https://") + kOtherHost + "/moved.json", false},
  };
  for (const auto& c : cases) {
    feedRedirect_ = c.to;
    delegate_.calls.clear();
    auto updater = make();
    checkAndWait(*updater);
    EXPECT_EQ(delegate_.calls.back().starts_with("ready"), c.followed) << c.to;
  }
}

TEST_F(LinuxUpdaterTest, AnArchiveOfAnotherLengthThanTheFeedsIsADownloadFailure) {
  // Genuine and signed, but not the length the feed gives.
  const std::string archive = makeZip(bundleEntries("2.0.0"));
  offer("2.0.0", archive, {}, archive.size() + 1);
  auto updater = make();
  checkAndWait(*updater);
  EXPECT_EQ(delegate_.calls.back(), "abort " + std::to_string(UpdateErrorCode::downloadFailed));
  EXPECT_FALSE(delegate_.installNow);
  updater.reset();
  EXPECT_EQ(installedMarker(), "1.0.0");
  EXPECT_EQ(itemsBesideTheBundle(), 1);
}

TEST_F(LinuxUpdaterTest, AnArchiveOfTheFeedsSizeGetsTheArchivesTimeOut) {
  // Exactly as large as a feed may be: random bytes (stored as they are), then the zero padding
  // the ZIP writer puts after the end record anyway, up to the size.
  auto entries = bundleEntries("2.0.0");
  std::mt19937 random(47);
  std::string filling(kMaximumFeedBytes - 4096, '\0');
  for (auto& byte : filling) byte = static_cast<char>(random());
  entries.push_back({testing::ZipEntry::file, "Velmira.app/Contents/filling", filling});
  std::string archive = makeZip(entries);
  const std::size_t end = archive.rfind("PK\5\6") + 22;
  ASSERT_LE(end, kMaximumFeedBytes);
  archive.resize(kMaximumFeedBytes, '\0');
  offer("2.0.0", archive);
  // The archive takes longer than a feed may take, far less than an archive may (and than the
  // client lets a transfer stall).
  feedTimeout_ = std::chrono::milliseconds(1'000);
  archiveDelay_ = std::chrono::milliseconds(1'500);
  auto options = clientOptions();
  options.lowSpeedTime = std::chrono::seconds(30);
  HttpsClient patient(queue_, options);
  auto updater = make(&patient);
  checkAndWait(*updater);
  EXPECT_EQ(delegate_.calls.back(), "ready Velmira 2.0.0");
}

TEST_F(LinuxUpdaterTest, AStalledDownloadFailsAtTheStallLimit) {
  archiveEnd_ = HttpsReply::End::stall;
  auto updater = make();
  const auto started = std::chrono::steady_clock::now();
  checkAndWait(*updater);
  EXPECT_EQ(delegate_.calls.back(), "abort " + std::to_string(UpdateErrorCode::downloadFailed));
  // The client's limit (1 s here), not the request's (30 s).
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_FALSE(updater->sessionInProgress());
}

TEST_F(LinuxUpdaterTest, AnInterruptedUpdateIsPutRightBeforeTheBundleIsLookedFor) {
  // Left by a two-step swap killed between its renames: only the staging folder is there.
  const fs::path staging = makeStagingFolder(bundle_);
  fs::rename(bundle_, staging / "Velmira.app.old");
  testing::writeBundle(staging / "Velmira.app", "2.0.0");
  auto updater = make();
  EXPECT_EQ(installedMarker(), "1.0.0");
  // The staging folder goes off the main thread; a check asked for meanwhile follows it.
  checkAndWait(*updater);
  EXPECT_EQ(delegate_.calls.back(), "ready Velmira 2.0.0");
  EXPECT_FALSE(fs::exists(staging));
  updater.reset();
  EXPECT_EQ(itemsBesideTheBundle(), 1);
}

// Without the fixture: its queue runs threads, and the fork to another user needs a process
// of one thread. The server's thread is paused around the fork; the child serves from its copy.
TEST(LinuxUpdaterAsAnotherUser, AReadOnlyApplicationsFolderIsFoundBeforeTheDownload) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to act as another user)");
  TestSigningKey key;
  TempDir apps;
  const fs::path bundle = apps / "Velmira.app";
  testing::writeBundle(bundle, "1.0.0");
  const std::string archive = makeZip(bundleEntries("2.0.0"));
  const std::string feed = feedOffering("2.0.0", archive.size(), key.sign(archive));
  LoopbackHttpsServer server({kHost}, [&](const HttpsRequestSeen& seen) {
    if (seen.target == "/feed.json") return HttpsReply{.body = feed};
    if (seen.target == kArchivePath) return HttpsReply{.body = archive};
    return HttpsReply{.status = 404};
  });
  testing::FakeBundleInfo info;
  info.info = {{std::string(kUpdateFeedURLKey), std::string("https://") + kHost + "/feed.json"},
               {std::string(kUpdatePublicKeyKey), key.publicKey()},
               {"CFBundleShortVersionString", "1.0.0"}};
  testing::FakeUserDefaults defaults;
  ManualWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000))};
  ASSERT_EQ(::chmod(server.caFile().parent_path().c_str(), 0755), 0);
  ASSERT_EQ(::chown(apps.path().c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_EQ(::chmod(apps.path().c_str(), 0555), 0);
  // That user's own folder for the bodies (its home in the password database may be none).
  const fs::path bodies = server.caFile().parent_path() / "bodies-of-another-user";
  fs::create_directory(bodies);
  ASSERT_EQ(::chown(bodies.c_str(), testing::kNobody, testing::kNobody), 0);
  ASSERT_EQ(::chmod(bodies.c_str(), 0700), 0);
  server.pause();
  const int status = testing::runAsUser([&] {
    server.resume();
    GLibQueue queue;
    auto options = server.clientOptions();
    options.lowSpeedTime = std::chrono::seconds(1);
    options.temporaryFolder = bodies;
    HttpsClient client(queue, options);
    RecordingDelegate delegate;
    LinuxUpdater updater({queue, client, info, defaults, bundle, clock, {}, {}}, delegate);
    if (!updater.startUpdater(nullptr)) return 2;
    updater.checkForUpdatesInBackground();
    if (!testing::pumpUntil(queue, [&] { return delegate.finished(); })) return 3;
    const std::vector<std::string> expected = {
        "proceed 2.0.0", "abort " + std::to_string(UpdateErrorCode::installFailed)};
    const auto requests = server.requests().size();  // the feed alone
    if (delegate.calls == expected && requests == 1) return 0;
    for (const auto& call : delegate.calls) std::fprintf(stderr, "%s\n", call.c_str());
    std::fprintf(stderr, "%zu requests\n", requests);
    return 1;
  });
  server.resume();
  EXPECT_EQ(status, 0);
  ASSERT_EQ(::chmod(apps.path().c_str(), 0700), 0);
}

TEST(LinuxUpdaterLeftovers, WhatCannotBeRemovedIsReported) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to act as another user)");
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path apps = dir / "apps";
  fs::create_directory(apps);
  const fs::path bundle = apps / "Velmira.app";
  testing::writeBundle(bundle, "2.0.0");
  // The old bundle as a successful install leaves it, its Contents another user's.
  const fs::path staging = makeStagingFolder(bundle);
  testing::writeBundle(staging / "Velmira.app", "1.0.0");
  fs::create_directories(staging / "Velmira.app" / "Resources");
  for (const auto& item : fs::recursive_directory_iterator(apps)) {
    if (item.path().filename() != "Contents") {
      ASSERT_EQ(::lchown(item.path().c_str(), testing::kNobody, testing::kNobody), 0);
    }
  }
  ASSERT_EQ(::chown(apps.c_str(), testing::kNobody, testing::kNobody), 0);
  TestSigningKey key;
  const int status = testing::runAsUser([&] {
    GLibQueue queue;
    HttpsClient client(queue);
    testing::FakeBundleInfo info;
    info.info = {{std::string(kUpdateFeedURLKey), std::string("https://") + kHost + "/feed.json"},
                 {std::string(kUpdatePublicKeyKey), key.publicKey()}};
    testing::FakeUserDefaults defaults;
    RecordingDelegate delegate;
    LinuxUpdater updater({queue, client, info, defaults, bundle, systemWallClock(), {}, {}},
                         delegate);
    if (!updater.startUpdater(nullptr)) return 2;
    bool late = false;
    queue.after(std::chrono::seconds(20), [&late] { late = true; });
    while (delegate.calls.empty() && !late) queue.iterate(true);
    if (delegate.calls !=
            std::vector<std::string>{"abort " + std::to_string(UpdateErrorCode::installFailed)} ||
        delegate.description.find("Velmira.app/Contents: Permission denied") == std::string::npos) {
      std::fprintf(stderr, "reported: %s\n", delegate.description.c_str());
      return 1;
    }
    return 0;
  });
  EXPECT_EQ(status, 0);
  // All but that folder and the one holding it is gone.
  std::vector<std::string> remaining;
  for (const auto& item : fs::recursive_directory_iterator(staging)) {
    remaining.push_back(item.path().lexically_relative(staging).string());
  }
  EXPECT_EQ(remaining.size(), 2u + 4u) << remaining.size();  // Contents holds the bundle's 4
  EXPECT_FALSE(fs::exists(staging / "Velmira.app" / "Resources"));
}

TEST_F(LinuxUpdaterTest, NoUpdateWhenTheFeedIsNotNewer) {
  struct Case {
    std::string installed;
    int reason;
  } cases[] = {{"2.0.0", NoUpdateReason::onLatestVersion},
               {"2.0.1", NoUpdateReason::onNewerThanLatestVersion},
               // Not comparable: nothing is known to be newer.
               {"3.0.0-beta", NoUpdateReason::unknown}};
  for (const auto& c : cases) {
    info_.info["CFBundleShortVersionString"] = c.installed;
    delegate_.calls.clear();
    auto updater = make();
    checkAndWait(*updater);
    EXPECT_EQ(delegate_.calls,
              (std::vector<std::string>{"none " + std::to_string(c.reason),
                                        "abort " + std::to_string(UpdateErrorCode::noUpdate)}));
  }
}

TEST_F(LinuxUpdaterTest, ARefusedOfferIsNotDownloaded) {
  delegate_.refuse = UpdateError{std::string(kURLErrorDomain), kURLErrorBadServerResponse};
  auto updater = make();
  checkAndWait(*updater);
  EXPECT_EQ(delegate_.calls.back(), "abort " + std::to_string(kURLErrorBadServerResponse));
  EXPECT_EQ(server_.requests().size(), 1u);
}

TEST_F(LinuxUpdaterTest, FeedFailures) {
  const std::string good = feed_;
  struct Case {
    std::string feed;
    int status = 200;
  } cases[] = {
      {"{\"items\": [{\"version\": \"2.0.0\"}]}"},
      {"not json"},
      {"[]"},
      // A good feed, but neither a redirect (no Location) nor a success.
      {good, 300},
      {good, 399},
  };
  for (const auto& c : cases) {
    feed_ = c.feed;
    feedStatus_ = c.status;
    delegate_.calls.clear();
    auto updater = make();
    checkAndWait(*updater);
    EXPECT_EQ(delegate_.calls.back(), "abort " + std::to_string(UpdateErrorCode::feedFailed))
        << c.feed << " " << c.status;
  }
}

TEST_F(LinuxUpdaterTest, StartNeedsAnHTTPSFeedAndAnEd25519Key) {
  const auto startsWith = [this](nlohmann::json info) {
    info_.info = std::move(info);
    LinuxUpdaterServices services{queue_, client_, info_, defaults_, bundle_, clock_, {}, {}};
    LinuxUpdater updater(services, delegate_);
    return updater.startUpdater(nullptr);
  };
  const std::string feed = std::string("https://") + kHost + "/feed.json";
  EXPECT_TRUE(startsWith({{std::string(kUpdateFeedURLKey), feed},
                          {std::string(kUpdatePublicKeyKey), key_.publicKey()}}));
  EXPECT_FALSE(startsWith({{std::string(kUpdateFeedURLKey), "http://x.test/feed"},
                           {std::string(kUpdatePublicKeyKey), key_.publicKey()}}));
  EXPECT_FALSE(startsWith(
      {{std::string(kUpdateFeedURLKey), feed}, {std::string(kUpdatePublicKeyKey), "c2hvcnQ="}}));
}

TEST_F(LinuxUpdaterTest, SettingsLiveInUserDefaults) {
  defaults_.set(std::string(kAutomaticUpdateChecksKey), false);
  defaults_.set(std::string(kLastUpdateCheckTimeKey), 1'700'000'000.0);
  auto updater = make();
  EXPECT_FALSE(updater->automaticallyChecksForUpdates());
  EXPECT_EQ(updater->lastUpdateCheckDate(),
            std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
}

}  // namespace
}  // namespace velmira
