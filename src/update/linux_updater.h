// The application-update framework on Linux, for a bundle installed in the user's own folders.
//
// Configured by two Info entries of the bundle (kUpdateFeedURLKey, kUpdatePublicKeyKey), it
// fetches the feed (update_feed.h) over the HTTPS layer, offers its newest item to the delegate,
// downloads the archive, verifies its Ed25519 signature before anything is unpacked, unpacks it
// into a staging folder beside the bundle, checks that the unpacked bundle is the item's version
// and newer than the installed one, and installs it when the application quits (this object's
// end) or at once on request, by exchanging the two bundle folders atomically (a file system
// that cannot fails the installation). Whether the exchange can happen is found out before the
// archive is downloaded and again before the update is offered as ready; an installation at quit
// that fails all the same is recorded in the data folder and reported as an installation failure by
// the next start. Each start removes the staging folders earlier updates left, and reports what of
// them cannot be removed. After an installation on request it relaunches the new bundle once this
// process has exited. An installed version that is not dot-separated numbers is offered no update.
//
// Its own settings live in user defaults: "VelmiraUpdateAutomaticChecks" (Boolean, on when
// absent) and "VelmiraUpdateLastCheckTime" (seconds since 1970).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/main_queue.h"
#include "common/shared_settings.h"
#include "common/task.h"
#include "common/weak_anchor.h"
#include "download/https_client.h"
#include "platform/bundle_info.h"
#include "platform/update_framework.h"
#include "platform/user_defaults.h"
#include "update/bundle_archive.h"

namespace velmira {

inline constexpr std::string_view kAutomaticUpdateChecksKey = "VelmiraUpdateAutomaticChecks";
inline constexpr std::string_view kLastUpdateCheckTimeKey = "VelmiraUpdateLastCheckTime";

struct LinuxUpdaterServices {
  MainQueue& queue;
  HttpsClient& https;
  const BundleInfo& info;
  UserDefaults& defaults;
  // The installed bundle folder (…/Velmira.app).
  std::filesystem::path bundle;
  // The date a check records as its last.
  const WallClock& clock;
  // Starts the new bundle's executable, which waits until this process has gone; false when
  // it cannot.
  std::function<bool(const std::filesystem::path& executable)> relaunch;
  // Ends the application (after a relaunch was arranged).
  std::function<void()> terminate;
  // How the two bundle folders exchange names, and what an archive may unpack to (tests make
  // the exchange fail or the cap small).
  ExchangeNames exchange = exchangeNames;
  UnpackLimits unpackLimits;
  // The application's data folder, where an installation that failed at quit is recorded for
  // the next start to report (kInstallFailureRecord); none records nothing.
  std::filesystem::path dataFolder;
  // Longest time for the whole feed and for the whole archive (tests make them short).
  std::chrono::milliseconds feedTimeout = std::chrono::minutes(1);
  std::chrono::milliseconds archiveTimeout = std::chrono::hours(1);
};

// The record of an installation that failed at quit: a small JSON object ("version", "reason")
// in the data folder, reported and removed by the next start.
inline constexpr std::string_view kInstallFailureRecord = "update-install-failure.json";

class LinuxUpdater final : public UpdaterController, public Updater {
 public:
  LinuxUpdater(LinuxUpdaterServices services, UpdaterDelegate& delegate);
  // Installs an update that is still held (the application is quitting), without relaunching;
  // a failure is recorded for the next start.
  ~LinuxUpdater() override;

  bool startUpdater(UpdateError* error) override;
  Updater& updater() override { return *this; }

  bool automaticallyChecksForUpdates() const override;
  std::optional<std::chrono::system_clock::time_point> lastUpdateCheckDate() const override;
  bool sessionInProgress() const override { return inSession_; }
  void checkForUpdatesInBackground() override;

 private:
  struct Held {
    UpdateItem item;
    std::filesystem::path staging;
  };
  Task<void> session();
  // Removes what earlier updates left beside the bundle, off the main thread, and reports what
  // stays; a check asked for meanwhile starts after it.
  Task<void> removeLeftovers(std::vector<std::filesystem::path> folders);
  Task<DownloadResponse> fetch(std::string url, std::uint64_t maximumBytes,
                               std::chrono::milliseconds totalTimeout);
  void abort(int code, const std::string& description);
  void installNow();
  // Empty when the new bundle is in place, else why not.
  std::string install();
  void recordInstallFailure(const std::string& version, const std::string& reason) const;
  void reportRecordedInstallFailure();

  LinuxUpdaterServices services_;
  UpdaterDelegate& delegate_;
  bool started_ = false;
  bool inSession_ = false;
  bool removingLeftovers_ = false;
  bool checkAfterLeftovers_ = false;
  std::string feedURL_, publicKey_;
  std::optional<Held> held_;
  std::shared_ptr<HttpsTransfer> transfer_;
  WeakAnchor<LinuxUpdater> anchor_{this};
};

}  // namespace velmira
