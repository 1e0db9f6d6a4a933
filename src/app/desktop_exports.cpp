// Export downloads through the save panel, and the open panel for the page's file inputs.
#include <system_error>

#include "app/desktop.h"
#include "app/export_file.h"
#include "common/app_identity.h"

namespace velmira {

// Stages a download in a fresh export folder under temporaryFolder_ when it is set, else the
// user's temporary folder, records it under its id with the last component of the suggested name,
// and returns the path for the download to write to; if staging throws, it returns nullopt.
std::optional<std::filesystem::path> Desktop::downloadDestination(DownloadID download,
                                                                  const std::string& suggested) {
  std::filesystem::path stagedFile;
  try {
    stagedFile = makeExportStaging(temporaryFolder_ ? temporaryFolder_() : userTemporaryFolder());
  } catch (...) {
    return std::nullopt;  // the download is cancelled, silently
  }
  // staged_ holds each staging path until removeStaging takes it out again.
  staged_.insert(stagedFile);
  // insert_or_assign: a repeated id replaces the earlier record, while that record's staging path
  // stays in staged_.
  exports_.insert_or_assign(download, Export{stagedFile, lastPathComponent(suggested)});
  return stagedFile;
}

// Hands a finished download to the save panel. The record is taken out first, so a second finish
// for the same id does nothing, and the panel is shown from a queued task, not inside this call.
void Desktop::downloadFinished(DownloadID download) {
  auto found = exports_.find(download);
  if (found == exports_.end()) return;
  Export item = std::move(found->second);
  exports_.erase(found);
  // Only a weak handle is captured: if the desktop is gone by the time the task runs or the panel
  // answers, the lock fails and nothing is touched.
  queue_.post([weak = anchor_.weak(), item = std::move(item)] {
    auto* self = lockAnchor(weak);
    if (!self) return;
    SavePanelOptions options;
    options.nameFieldValue = item.fileName;
    self->platform_.savePanel().begin(options,
                                      [weak, item](std::optional<std::filesystem::path> chosen) {
                                        auto* owner = lockAnchor(weak);
                                        if (!owner) return;
                                        // A cancelled panel discards the staged copy.
                                        if (!chosen) {
                                          owner->removeStaging(item.stagedFile);
                                          return;
                                        }
                                        // The copy runs as a spawned coroutine that holds only the
                                        // weak handle.
                                        spawn(saveExport(weak, item, std::move(*chosen)));
                                      });
  });
}

// A failed download drops its record and its staging, so a later finish for the same id finds
// nothing.
void Desktop::downloadFailed(DownloadID download) {
  auto found = exports_.find(download);
  if (found == exports_.end()) return;
  // The path is copied out before erase, because erase destroys the record that holds it.
  const auto stagedFile = found->second.stagedFile;
  exports_.erase(found);
  removeStaging(stagedFile);
}

namespace {

// The copy's failure as the user reads it, or none.
std::optional<std::string> copyExport(const std::filesystem::path& from,
                                      const std::filesystem::path& to) {
  // A system_error gives the system's message for its code (for example "no such file" for a
  // missing folder); any other exception gives its what().
  try {
    copyFileAtomically(from, to);
    return std::nullopt;
  } catch (const std::system_error& error) {
    return error.code().message();
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

AlertSpec exportFailedAlert(const std::filesystem::path& destination, const std::string& reason) {
  AlertSpec alert;
  // Only the file name appears, in curly quotes: a destination dir/missing/b.txt gives “b.txt”
  // could not be saved.
  alert.messageText = "“" + destination.filename().string() + "” could not be saved.";
  alert.informativeText = reason;
  return alert;
}

}  // namespace

// Copies the staged file to the chosen destination on a background lane, shows any failure as a
// sheet on the window if there is one, and removes the staging whether or not the copy worked.
Task<void> Desktop::saveExport(Weak weak, Export item, std::filesystem::path destination) {
  auto* self = lockAnchor(weak);
  if (!self) co_return;
  // Off the main thread: an export may be large.
  auto step =
      onBackground(self->queue_, Lane::userInitiated,
                   [from = item.stagedFile, to = destination] { return copyExport(from, to); });
  std::optional<std::string> failure = co_await step;
  // Locked again after the await, since the desktop may have been destroyed while the copy ran.
  self = lockAnchor(weak);
  if (!self) co_return;
  // With no window the failure goes unshown, but the staging is still removed below.
  if (failure && self->window_) {
    self->platform_.alerts().beginSheet(*self->window_, exportFailedAlert(destination, *failure),
                                        [](int) {});
  }
  self->removeStaging(item.stagedFile);
}

// Removes the folder on disk first, then forgets the path.
void Desktop::removeStaging(const std::filesystem::path& stagedFile) {
  removeExportStaging(stagedFile);
  staged_.erase(stagedFile);
}

// Shows the open panel only for the start page's main frame, with exactly the entry URL, one panel
// at a time and on a window without a sheet; every refusal answers done(nullopt) before returning.
void Desktop::runOpenPanel(
    const FileInputRequest& request,
    std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
  if (!request.mainFrame || request.frameURL != kEntryURL || uploadPanelOpen_ || !window_ ||
      window_->hasSheet()) {
    done(std::nullopt);
    return;
  }
  // Set before the panel is queued, so a second request that arrives before the panel shows is
  // refused.
  uploadPanelOpen_ = true;
  OpenPanelOptions options;
  options.allowsMultipleSelection = request.allowsMultipleSelection;
  options.canChooseDirectories = request.allowsDirectories;
  // Files and directories exclude each other: a directory input can choose only folders.
  options.canChooseFiles = !request.allowsDirectories;
  queue_.post([weak = anchor_.weak(), options, done = std::move(done)]() mutable {
    auto* self = lockAnchor(weak);
    if (!self || !self->window_) {
      // Clears the flag when the window has gone, so later requests are not blocked for good.
      if (self) self->uploadPanelOpen_ = false;
      done(std::nullopt);
      return;
    }
    self->platform_.openPanel().beginSheetForItems(
        *self->window_, options,
        [weak, done = std::move(done)](std::optional<OpenPanel::Items> items) {
          // The flag is cleared before done runs, so done may open another panel.
          if (auto* owner = lockAnchor(weak)) owner->uploadPanelOpen_ = false;
          done(std::move(items));
        });
  });
}

}  // namespace velmira
