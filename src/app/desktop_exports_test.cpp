// Export downloads through the save panel, and the upload panel of the page's file inputs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/export_file.h"
#include "common/uuid.h"
#include "testing/app/desktop_fixture.h"
#include "testing/temp_dir.h"

namespace velmira::testing {
namespace {

namespace fs = std::filesystem;
using Items = OpenPanel::Items;

// Reads the whole file in binary mode; a file that cannot be opened yields an empty string.
std::string readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ExportTest : public DesktopTest {
 protected:
  void SetUp() override { launch(); }

  // Staging folders are found by their "velmira-export-" prefix under the fixture's tmp folder.
  std::vector<fs::path> stagingFolders() {
    return velmira::testing::entriesStartingWith(dir / "tmp", "velmira-export-");
  }

  // A finished download of `bytes` suggested as `name`; answers its staged file.
  fs::path finishedDownload(DownloadID id, const std::string& name, const std::string& bytes) {
    auto staged = desktop->downloadDestination(id, name);
    EXPECT_TRUE(staged);
    // Returns an empty path after the failed expectation so the test reports the failure instead
    // of dereferencing an empty optional.
    if (!staged) return {};
    writeFile(*staged, bytes);
    desktop->downloadFinished(id);
    return *staged;
  }
};

// Each staged file is named "export" inside its own folder, named with the prefix followed by a
// uuid; substr(15) drops the 15-character "velmira-export-".
TEST_F(ExportTest, StagesEachDownloadInAPrivateFolderNamedForItsLastComponent) {
  auto staged = desktop->downloadDestination(7, "reports/2024/summary.csv");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->filename(), "export");
  ASSERT_EQ(stagingFolders(), std::vector<fs::path>{staged->parent_path()});
  EXPECT_TRUE(isUuid(staged->parent_path().filename().string().substr(15)));
  struct stat info {};
  ASSERT_EQ(::stat(staged->parent_path().c_str(), &info), 0);
  // The mode is masked to the permission and special bits; 0700 means only the owner can use the
  // folder.
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  ASSERT_EQ(desktop->exports().count(7), 1u);
  EXPECT_EQ(desktop->exports().at(7).fileName, "summary.csv");

  // Without its temporary folder (never created here) the download gets no destination.
  fs::remove_all(dir / "tmp");
  // Once tmp is gone, staging fails and does not recreate the folder, so id 8 gets no record.
  EXPECT_FALSE(desktop->downloadDestination(8, "x.txt"));
  EXPECT_FALSE(fs::exists(dir / "tmp"));
  EXPECT_EQ(desktop->exports().count(8), 0u);

  // A trailing slash is dropped before taking the last component; an empty name stays empty.
  EXPECT_EQ(lastPathComponent("a/b/"), "b");
  EXPECT_EQ(lastPathComponent("plain.txt"), "plain.txt");
  EXPECT_EQ(lastPathComponent(""), "");
}

TEST_F(ExportTest, ConfirmedPanelCopiesTheFileAndRemovesTheStagingFolder) {
  fs::create_directory(dir / "chosen");
  // A file already at the destination, to show that the copy replaces it.
  writeFile(dir / "chosen/out.csv", "old");
  finishedDownload(1, "out.csv", "a,b\n1,2\n");
  EXPECT_TRUE(platform.savePanels.shown.empty());  // shown from the main queue, after the call
  queue.runUntilIdle();
  ASSERT_EQ(platform.savePanels.shown.size(), 1u);
  EXPECT_EQ(platform.savePanels.shown[0].nameFieldValue, "out.csv");
  EXPECT_TRUE(desktop->exports().empty());

  platform.savePanels.finish(dir / "chosen/out.csv");
  EXPECT_EQ(readAll(dir / "chosen/out.csv"), "old");  // the copy runs in the background
  queue.runBackground();
  EXPECT_EQ(readAll(dir / "chosen/out.csv"), "a,b\n1,2\n");
  // Exactly one entry in the folder: the copy leaves nothing beside its target.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "chosen"), fs::directory_iterator()), 1);
  EXPECT_TRUE(stagingFolders().empty());
  EXPECT_TRUE(platform.alertList.shown.empty());
}

TEST_F(ExportTest, CancelledPanelFailedCopyAndFailedDownloadLeaveNoStagingFolder) {
  finishedDownload(1, "a.txt", "a");
  queue.runUntilIdle();
  platform.savePanels.finish(std::nullopt);
  EXPECT_TRUE(stagingFolders().empty());

  // A place that cannot be written: the alert sheet carries the system's reason.
  finishedDownload(2, "b.txt", "b");
  queue.runUntilIdle();
  // A parent folder that does not exist makes the copy fail with "no such file or directory".
  platform.savePanels.finish(dir / "missing/b.txt");
  queue.runBackground();
  ASSERT_EQ(platform.alertList.shown.size(), 1u);
  EXPECT_TRUE(platform.alertList.shown[0].sheet);
  EXPECT_EQ(platform.alertList.shown[0].alert.messageText, "“b.txt” could not be saved.");
  EXPECT_EQ(platform.alertList.shown[0].alert.informativeText,
            std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_TRUE(stagingFolders().empty());
  // The failed copy did not create the missing folder either.
  EXPECT_FALSE(fs::exists(dir / "missing"));

  ASSERT_TRUE(desktop->downloadDestination(3, "c.txt"));
  desktop->downloadFailed(3);
  EXPECT_TRUE(desktop->exports().empty());
  EXPECT_TRUE(stagingFolders().empty());
  desktop->downloadFinished(3);  // no record: nothing happens
  queue.runUntilIdle();
  // Still two panels, from ids 1 and 2; id 3 added none.
  EXPECT_EQ(platform.savePanels.shown.size(), 2u);
}

// Destroying the desktop removes both a pending download's staging and the staging of one waiting
// on its panel.
TEST_F(ExportTest, StagingFoldersGoWithTheApplication) {
  ASSERT_TRUE(desktop->downloadDestination(1, "pending.txt"));
  finishedDownload(2, "panel-open.txt", "x");
  queue.runUntilIdle();
  ASSERT_EQ(stagingFolders().size(), 2u);
  desktop.reset();
  EXPECT_TRUE(stagingFolders().empty());
  platform.savePanels.finish(dir / "late.txt");  // the panel answers after the end: ignored
  queue.runUntilIdle();
  EXPECT_FALSE(fs::exists(dir / "late.txt"));
}

// Counts how often a done callback fires and keeps what it last got; done() captures this, so the
// Chooser must outlive the request it serves.
struct Chooser {
  int calls = 0;
  std::optional<Items> files;
  std::function<void(std::optional<Items>)> done() {
    return [this](std::optional<Items> chosen) {
      ++calls;
      files = std::move(chosen);
    };
  }
};

// A file-input request that passes the origin checks: the main frame at the entry URL.
FileInputRequest input(bool multiple) {
  FileInputRequest request;
  request.mainFrame = true;
  request.frameURL = std::string(kEntryURL);
  request.allowsMultipleSelection = multiple;
  return request;
}

TEST_F(ExportTest, UploadPanelServesOnlyTheStartPageAndOnePanelAtATime) {
  Chooser refused;
  auto subFrame = input(false);
  subFrame.mainFrame = false;
  auto elsewhere = input(false);
  // A fragment makes the frame URL differ from the entry URL, which is compared exactly.
  elsewhere.frameURL = "velmira://desktop/index.html#x";
  for (const auto& request : {subFrame, elsewhere}) desktop->runOpenPanel(request, refused.done());
  EXPECT_EQ(refused.calls, 2);
  EXPECT_FALSE(refused.files);

  Chooser first, second;
  desktop->runOpenPanel(input(true), first.done());
  EXPECT_TRUE(desktop->uploadPanelOpen());
  desktop->runOpenPanel(input(false), second.done());  // before the panel is even shown
  EXPECT_EQ(second.calls, 1);
  EXPECT_FALSE(second.files);
  // An open upload panel also blocks pick.
  EXPECT_EQ(call("pick", nlohmann::json::array({"folder"})), errorRecord("InvalidStateError"));
  queue.runUntilIdle();
  ASSERT_EQ(platform.openPanels.shown.size(), 1u);
  EXPECT_TRUE(platform.openPanels.shown[0].allowsMultipleSelection);
  EXPECT_TRUE(platform.openPanels.shown[0].canChooseFiles);
  EXPECT_FALSE(platform.openPanels.shown[0].canChooseDirectories);
  EXPECT_EQ(platform.openPanels.windows[0], window);
  EXPECT_FALSE(desktop->updateCanStopNativeWork());

  platform.openPanels.finishItems(Items{dir / "a.txt", dir / "b.txt"});
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.files, (Items{dir / "a.txt", dir / "b.txt"}));
  EXPECT_FALSE(desktop->uploadPanelOpen());

  // A sheet on the window (another panel, an alert) refuses at once too; a cancelled panel gives
  // no files.
  window->sheet = true;
  Chooser sheeted;
  desktop->runOpenPanel(input(false), sheeted.done());
  // Refused at once, and the flag stays clear because it is set only after every check passes.
  EXPECT_EQ(sheeted.calls, 1);
  EXPECT_FALSE(desktop->uploadPanelOpen());
  window->sheet = false;
  Chooser cancelled;
  desktop->runOpenPanel(input(false), cancelled.done());
  queue.runUntilIdle();
  // Single selection carries through to the panel's options.
  EXPECT_FALSE(platform.openPanels.shown.back().allowsMultipleSelection);
  platform.openPanels.finishItems(std::nullopt);
  EXPECT_EQ(cancelled.calls, 1);
  EXPECT_FALSE(cancelled.files);
}

}  // namespace
}  // namespace velmira::testing
