/*
 * Checks an HTTPS feed for a newer release, downloads its archive, verifies and unpacks it beside
 * the installed bundle, then swaps the two bundle folders on request or when the updater is
 * destroyed. startUpdater validates the configuration, reports a failure recorded at the last quit
 * and clears leftover staging folders; checkForUpdatesInBackground then runs the session
 * coroutine, whose result is kept in held_ until installNow or the destructor calls install.
 * inSession_ is shared state: abort, a no-update answer and a refusal clear it, and a finished
 * session leaves it set. Each coroutine checks the weak anchor after every await and stops once
 * the updater is gone.
 */
#include "update/linux_updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/json.h"
#include "common/paths.h"
#include "common/small_file.h"
#include "common/url.h"
#include "update/bundle_archive.h"
#include "update/update_feed.h"

namespace velmira {

namespace {

namespace fs = std::filesystem;

// Upper bound on the bytes read back from the install-failure record.
constexpr std::size_t kMaximumRecordBytes = 64 * 1024;
constexpr std::string_view kNotPutInPlace = "the new bundle could not be put in place: ";

// reason is filled only for the no-update case, where it carries a NoUpdateReason.
UpdateError frameworkError(int code, std::string description,
                           std::optional<int> reason = std::nullopt) {
  return UpdateError{std::string(kUpdateErrorDomain), code, reason, std::move(description)};
}

// Verifies, then unpacks, the archive in `body` into a new staging folder beside `bundle`, and
// checks that the bundle folders can be exchanged. Answers the staging folder, or the failure's
// code and text. The archive is mapped once: the
// signature check and the unpacking read the same pages. The signature covers the archive's
// bytes only, so the unpacked bundle must also say the feed item's version, and that version
// must be newer than the installed one: otherwise a feed could hand out any older signed
// release under a new version.
struct Prepared {
  // Zero means success, and then staging names the unpacked folder; otherwise description says
  // why.
  int code = 0;
  std::string description;
  fs::path staging;
};
// Built by value so the background task reads copies rather than the updater's members.
struct Expected {
  std::string publicKey, signature;
  std::string version, installedVersion;
  UnpackLimits limits;
  ExchangeNames exchange;
};
Prepared prepare(const UniqueFd& body, std::uint64_t size, const Expected& expected,
                 const fs::path& bundle) {
  // The whole archive is mapped read-only; a zero size makes mmap fail, which lands in the "not
  // readable" answer.
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, body.get(), 0);
  if (mapped == MAP_FAILED) return {UpdateErrorCode::unpackFailed, "archive not readable", {}};
  // The guard unmaps on every return and on exceptions, after the unpacking has finished with the
  // pages.
  struct Unmap {
    void* at;
    std::uint64_t size;
    ~Unmap() { ::munmap(at, size); }
  } unmap{mapped, size};
  ::madvise(mapped, size, MADV_SEQUENTIAL);
  if (!verifyUpdateSignature(expected.publicKey, expected.signature, mapped, size)) {
    return {UpdateErrorCode::signature, "the archive's signature does not hold", {}};
  }
  // Declared outside the try so the failure path below can remove a folder that was made before
  // something threw; it stays empty when makeStagingFolder itself fails.
  fs::path staging;
  Prepared prepared;
  try {
    staging = makeStagingFolder(bundle);
    const std::string name = bundle.filename().string();
    unpackBundleArchive(mapped, size, staging, name, expected.limits);
    const auto version = bundleVersion(staging / name);
    // A missing or uncomparable bundle version fails the first test, and an uncomparable installed
    // version counts as not newer. Example: feed 2.1, bundle 2.1, installed 2.0 passes; a bundle
    // saying 2.0 under a feed item of 2.1 is refused.
    if (!version || compareVersions(*version, expected.version) != 0 ||
        compareVersions(*version, expected.installedVersion).value_or(0) <= 0) {
      prepared = {UpdateErrorCode::signature,
                  "the archive's bundle is not the newer version the feed names",
                  {}};
    } else {
      // Kept apart so a swap that cannot happen is reported as an installation failure, not an
      // unpacking one.
      try {
        checkBundleSwap(bundle, expected.exchange);
        // On success the staging folder is kept; the caller then owns its removal.
        return {0, {}, staging};
      } catch (const std::exception& error) {
        prepared = {UpdateErrorCode::installFailed, std::string(kNotPutInPlace) + error.what(), {}};
      }
    }
  } catch (const std::exception& error) {
    prepared = {UpdateErrorCode::unpackFailed, error.what(), {}};
  }
  if (!staging.empty()) removeStagingFolder(staging);
  return prepared;
}

}  // namespace

LinuxUpdater::LinuxUpdater(LinuxUpdaterServices services, UpdaterDelegate& delegate)
    : services_(std::move(services)), delegate_(delegate) {}

// Releasing the anchor first makes every pending continuation's lockAnchor fail, so no coroutine
// touches this object while it is torn down; a held update is installed without a relaunch.
LinuxUpdater::~LinuxUpdater() {
  anchor_.release();
  if (transfer_) transfer_->cancel();
  if (!held_) return;
  // Copied before install(), which moves held_ out and resets it.
  const std::string version = held_->item.displayVersion;
  if (const auto failure = install(); !failure.empty()) recordInstallFailure(version, failure);
}

void LinuxUpdater::recordInstallFailure(const std::string& version,
                                        const std::string& reason) const {
  // With no data folder a failure at quit is dropped.
  if (services_.dataFolder.empty()) return;
  try {
    // The data folder's own rule: made when missing, used only when private.
    ensurePrivateFolder(services_.dataFolder, {.create = true, .createParents = false});
    replaceFile(services_.dataFolder / kInstallFailureRecord,
                jsonCompact(nlohmann::json{{"version", version}, {"reason", reason}}));
  } catch (const std::exception&) {
    // Nowhere left to tell: the application is quitting.
  }
}

// A read that throws is treated like a non-regular file so the failure is still reported; only an
// absent record returns silently. Unparseable contents still give the generic text, and a record
// of {"version":"2.1","reason":"x"} gives "…quit (2.1): x".
void LinuxUpdater::reportRecordedInstallFailure() {
  if (services_.dataFolder.empty()) return;
  const fs::path record = services_.dataFolder / kInstallFailureRecord;
  CappedRead read;
  try {
    read = readRegularFile(record, kMaximumRecordBytes);
  } catch (const std::exception&) {
    read.status = CappedRead::Status::notRegular;
  }
  if (read.status == CappedRead::Status::absent) return;
  std::string description = "the update could not be installed when the application quit";
  if (const auto parsed = parseJsonObject(read.bytes)) {
    if (const auto* version = jsonMember<std::string>(*parsed, "version")) {
      description += " (" + *version + ")";
    }
    if (const auto* reason = jsonMember<std::string>(*parsed, "reason")) {
      description += ": " + *reason;
    }
  }
  std::error_code ignored;
  // Removed before the delegate is told, so each record is reported at most once.
  fs::remove(record, ignored);
  delegate_.didAbortWithError(frameworkError(UpdateErrorCode::installFailed, description));
}

// Every refusal here is reported as a feed failure through fail.
bool LinuxUpdater::startUpdater(UpdateError* error) {
  const auto fail = [error](std::string why) {
    if (error) *error = frameworkError(UpdateErrorCode::feedFailed, std::move(why));
    return false;
  };
  const auto feed = services_.info.string(std::string(kUpdateFeedURLKey));
  const auto key = services_.info.string(std::string(kUpdatePublicKeyKey));
  const auto parsed = feed ? parseUrl(*feed) : std::nullopt;
  if (!parsed || parsed->scheme != "https") return fail("the feed address is not an HTTPS URL");
  if (!key || !validUpdatePublicKey(*key)) return fail("the public key is not an Ed25519 key");
  // An update interrupted before it finished may have left the bundle in its staging folder.
  auto leftovers = putBackInterruptedUpdates(services_.bundle);
  std::error_code ignored;
  // symlink_status keeps a symbolic link at the bundle path from counting as the bundle folder.
  if (!fs::is_directory(fs::symlink_status(services_.bundle, ignored))) {
    return fail("the bundle folder is missing");
  }
  feedURL_ = *feed;
  publicKey_ = *key;
  started_ = true;
  reportRecordedInstallFailure();
  if (!leftovers.empty()) {
    // Set before the spawn so a check asked for meanwhile is deferred rather than run during the
    // removal.
    removingLeftovers_ = true;
    spawn(removeLeftovers(std::move(leftovers)));
  }
  return true;
}

Task<void> LinuxUpdater::removeLeftovers(std::vector<fs::path> folders) {
  const auto weak = anchor_.weak();
  // The folders move into the background task; each removeStagingFolder call answers what it could
  // not remove, and the answers are joined.
  auto removing = onBackground(services_.queue, Lane::utility, [folders = std::move(folders)] {
    std::vector<std::string> left;
    for (const auto& folder : folders) {
      auto more = removeStagingFolder(folder);
      left.insert(left.end(), std::make_move_iterator(more.begin()),
                  std::make_move_iterator(more.end()));
    }
    return left;
  });
  const std::vector<std::string> left = co_await removing;
  // After the await, the updater may be gone; then nothing else is done.
  if (!lockAnchor(weak)) co_return;
  removingLeftovers_ = false;
  if (!left.empty()) {
    constexpr std::size_t kNamed = 3;
    std::string description = "an earlier update left what cannot be removed: ";
    // At most three names are listed; with five left the text ends "a; b; c; and 2 more".
    for (std::size_t i = 0; i < std::min(left.size(), kNamed); ++i) {
      if (i > 0) description += "; ";
      description += left[i];
    }
    if (left.size() > kNamed)
      description += "; and " + std::to_string(left.size() - kNamed) + " more";
    delegate_.didAbortWithError(frameworkError(UpdateErrorCode::installFailed, description));
  }
  // Checked again after the delegate call; exchange clears the deferred-check flag and tests it in
  // one step.
  if (!lockAnchor(weak) || !std::exchange(checkAfterLeftovers_, false)) co_return;
  spawn(session());
}

// Absent or non-Boolean values count as on; only an explicit false turns checks off.
bool LinuxUpdater::automaticallyChecksForUpdates() const {
  const auto value = services_.defaults.get(std::string(kAutomaticUpdateChecksKey));
  return !value || !value->is_boolean() || value->get<bool>();
}

// Stored as floating seconds since the clock's epoch and converted back; any non-number answers no
// date.
std::optional<std::chrono::system_clock::time_point> LinuxUpdater::lastUpdateCheckDate() const {
  const auto value = services_.defaults.get(std::string(kLastUpdateCheckTimeKey));
  if (!value || !value->is_number()) return std::nullopt;
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(value->get<double>())));
}

// inSession_ is set even when the check is deferred, so a second call before it runs returns at
// once.
void LinuxUpdater::checkForUpdatesInBackground() {
  if (!started_ || inSession_) return;
  inSession_ = true;
  if (removingLeftovers_) {
    checkAfterLeftovers_ = true;
    return;
  }
  spawn(session());
}

// Ends the session and reports; every failing path of a session goes through here.
void LinuxUpdater::abort(int code, const std::string& description) {
  inSession_ = false;
  delegate_.didAbortWithError(frameworkError(code, description));
}

Task<DownloadResponse> LinuxUpdater::fetch(std::string url, std::uint64_t maximumBytes,
                                           std::chrono::milliseconds totalTimeout) {
  // The one-shot bridges the transfer's callback into this coroutine.
  OneShot<DownloadResponse> arrived;
  DownloadRequest request;
  request.url = url;
  request.maximumBytes = maximumBytes;
  // Only to the same origin: scheme, host and port (443 when none is written).
  const auto origin = [](const std::string& address) -> std::optional<std::string> {
    const auto parsed = parseUrl(address);
    if (!parsed || parsed->scheme != "https") return std::nullopt;
    const int port = parsed->hasPort && parsed->port >= 0 ? parsed->port : 443;
    return parsed->host + ":" + std::to_string(port);
  };
  request.followRedirect = [origin, from = origin(url)](const std::string& next) {
    return from && origin(next) == from;
  };
  request.totalTimeout = totalTimeout;
  // Kept in transfer_ so the destructor can cancel the transfer in flight.
  transfer_ = services_.https.start(std::move(request), [arrived](DownloadResult result) mutable {
    if (auto* error = std::get_if<DownloadError>(&result)) {
      arrived.fail(*error);
    } else {
      arrived.resume(std::move(std::get<DownloadResponse>(result)));
    }
  });
  DownloadResponse response = co_await arrived;
  // Anything but 200 throws, and the session's catch reports it.
  if (response.status != 200) {
    throw std::runtime_error("HTTP status " + std::to_string(response.status));
  }
  co_return response;
}

Task<void> LinuxUpdater::session() {
  const auto weak = anchor_.weak();
  try {
    // Recorded at the start, so a failed check still counts as the last check.
    services_.defaults.set(
        std::string(kLastUpdateCheckTimeKey),
        std::chrono::duration<double>(services_.clock.now().time_since_epoch()).count());
  } catch (const std::system_error&) {
    // Only the schedule of the next check depends on it; this check still runs.
  }

  std::vector<FeedItem> items;
  try {
    auto fetching = fetch(feedURL_, kMaximumFeedBytes, services_.feedTimeout);
    DownloadResponse feed = co_await std::move(fetching);
    // readExactly reads feed.size bytes of the body from offset zero and parses them.
    items = parseUpdateFeed(readExactly(feed.body.get(), feed.size, 0, "the feed"));
  } catch (const std::exception& error) {
    if (lockAnchor(weak)) abort(UpdateErrorCode::feedFailed, error.what());
    co_return;
  }
  if (!lockAnchor(weak)) co_return;

  const auto newest = newestItem(items);
  // With no version entry the installed version is taken as "0".
  const std::string installed = services_.info.string("CFBundleShortVersionString").value_or("0");
  // An installed version that cannot be compared ("3.0.0-beta") is offered nothing: no item is
  // known to be newer.
  const auto order = newest ? compareVersions(newest->version, installed) : std::optional<int>(0);
  if (!order || *order <= 0) {
    inSession_ = false;
    const auto error = frameworkError(UpdateErrorCode::noUpdate, "no update",
                                      !order       ? NoUpdateReason::unknown
                                      : *order < 0 ? NoUpdateReason::onNewerThanLatestVersion
                                                   : NoUpdateReason::onLatestVersion);
    // A missing update reaches the delegate twice, with the same error.
    delegate_.didNotFindUpdate(error);
    delegate_.didAbortWithError(error);
    co_return;
  }

  const UpdateItem item{newest->url, newest->version, newest->displayVersion};
  // The delegate can veto by answering an error, which ends the session.
  if (auto refusal = delegate_.shouldProceedWithUpdate(item)) {
    inSession_ = false;
    delegate_.didAbortWithError(*refusal);
    co_return;
  }
  // A swap that cannot happen (a read-only applications folder, say) is found before the
  // archive is fetched, and once more when it has been unpacked.
  auto checking = onBackground(services_.queue, Lane::userInitiated,
                               [bundle = services_.bundle, exchange = services_.exchange] {
                                 try {
                                   checkBundleSwap(bundle, exchange);
                                   return std::string();
                                 } catch (const std::exception& error) {
                                   return std::string(error.what());
                                 }
                               });
  const std::string refused = co_await checking;
  if (!lockAnchor(weak)) co_return;
  if (!refused.empty()) {
    abort(UpdateErrorCode::installFailed, std::string(kNotPutInPlace) + refused);
    co_return;
  }
  delegate_.willDownloadUpdate(item);
  // Shared so the background task and this coroutine hold one response and its body descriptor.
  std::shared_ptr<DownloadResponse> archive;
  try {
    auto fetching = fetch(newest->url, newest->length, services_.archiveTimeout);
    archive = std::make_shared<DownloadResponse>(co_await std::move(fetching));
  } catch (const std::exception& error) {
    if (lockAnchor(weak)) abort(UpdateErrorCode::downloadFailed, error.what());
    co_return;
  }
  if (!lockAnchor(weak)) co_return;
  if (archive->size != newest->length) {
    abort(UpdateErrorCode::downloadFailed, "the archive's length differs from the feed's");
    co_return;
  }
  delegate_.didDownloadUpdate(item);

  // Signature check, unpacking and the second swap check run off the main thread.
  auto preparing =
      onBackground(services_.queue, Lane::userInitiated,
                   [archive,
                    expected = Expected{publicKey_, newest->signature, newest->version, installed,
                                        services_.unpackLimits, services_.exchange},
                    bundle = services_.bundle] {
                     return prepare(archive->body, archive->size, expected, bundle);
                   });
  const Prepared prepared = co_await preparing;
  // If the updater is gone nobody will hold the staged bundle, so it is removed here.
  if (!lockAnchor(weak)) {
    if (!prepared.staging.empty()) removeStagingFolder(prepared.staging);
    co_return;
  }
  if (prepared.code) {
    abort(prepared.code, prepared.description);
    co_return;
  }
  // The update waits here until the application quits or the delegate's callback calls installNow.
  held_ = Held{item, prepared.staging};
  delegate_.willInstallUpdateOnQuit(item, [weak] {
    if (auto* self = lockAnchor(weak)) self->installNow();
  });
}

std::string LinuxUpdater::install() {
  // Moved out and reset first, so a later installNow or destructor finds nothing to install twice.
  const Held held = std::move(*held_);
  held_.reset();
  std::string failure;
  try {
    // The new bundle sits in the staging folder under the installed bundle's own name.
    swapBundle(services_.bundle, held.staging / services_.bundle.filename(), services_.exchange);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // After the swap the staging folder holds the old bundle.
  removeStagingFolder(held.staging);
  return failure;
}

void LinuxUpdater::installNow() {
  if (!held_) return;
  const UpdateItem item = held_->item;
  if (const auto failure = install(); !failure.empty()) {
    abort(UpdateErrorCode::installFailed, std::string(kNotPutInPlace) + failure);
    return;
  }
  // Without a CFBundleExecutable entry the executable is taken to be "Velmira".
  const auto executable = services_.bundle / "Contents" / "MacOS" /
                          services_.info.string("CFBundleExecutable").value_or("Velmira");
  const auto weak = anchor_.weak();
  // May run later, from the delegate, so it goes through the anchor; a missing or failing relaunch
  // service aborts, and only a started relaunch ends the session and the application.
  auto relaunch = [weak, executable] {
    auto* self = lockAnchor(weak);
    if (!self) return;
    if (!self->services_.relaunch || !self->services_.relaunch(executable)) {
      self->abort(UpdateErrorCode::relaunchFailed, "the new bundle could not be started");
      return;
    }
    self->inSession_ = false;
    if (self->services_.terminate) self->services_.terminate();
  };
  // The delegate may postpone and call relaunch itself later; otherwise it runs at once.
  if (!delegate_.shouldPostponeRelaunchForUpdate(item, relaunch)) relaunch();
}

}  // namespace velmira
