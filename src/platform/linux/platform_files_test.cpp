// The file-backed and GIO-backed platform pieces: user defaults, bundle Info, MIME types.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "platform/linux/file_user_defaults.h"
#include "platform/linux/gio_mime_types.h"
#include "platform/linux/gio_workspace.h"
#include "platform/linux/json_bundle_info.h"
#include "testing/platform/linux/gtk_test_environment.h"
#include "testing/prerequisites.h"
#include "testing/store/atomic_save_test_support.h"
#include "testing/temp_dir.h"

namespace velmira::gtk {
namespace {

using nlohmann::json;
using velmira::testing::readFile;
using velmira::testing::TempDir;
using velmira::testing::writeFile;

mode_t modeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileUserDefaults, ChangesPersistPrivatelyAcrossInstances) {
  TempDir temp;
  const auto file = temp / "config/app.velmira.desktop/defaults.json";
  {
    FileUserDefaults defaults(file);
    EXPECT_FALSE(defaults.get("workspaceEntry"));
    defaults.set("workspaceEntry", "dock");
    defaults.set("VelmiraFileGrants", json{{"a", {1, nullptr}}});
    defaults.set("gone", true);
    defaults.remove("gone");
  }
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(file.parent_path()), 0700u);
  EXPECT_EQ(modeOf(temp / "config"), 0700u);  // a missing parent is as private as the suite's
  FileUserDefaults reread(file);
  EXPECT_EQ(reread.get("workspaceEntry"), json("dock"));
  EXPECT_EQ(reread.get("VelmiraFileGrants"), (json{{"a", {1, nullptr}}}));
  EXPECT_FALSE(reread.get("gone"));
  // Nothing but the store itself is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

ino_t inodeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Every start stores the workspace entry it selected: a value the store already holds is no
// change, and costs no write (and no wait for the disk) on the way to the first page.
TEST(FileUserDefaults, AnUnchangedValueIsNotWrittenAgain) {
  TempDir temp;
  const auto file = temp / "defaults.json";
  FileUserDefaults defaults(file);
  defaults.set("workspaceEntry", "menuBar");
  const ino_t written = inodeOf(file);
  FileUserDefaults(file).set("workspaceEntry", "menuBar");
  defaults.set("workspaceEntry", "menuBar");
  EXPECT_EQ(inodeOf(file), written) << "the store was rewritten for an unchanged value";
  defaults.set("workspaceEntry", "dock");
  EXPECT_NE(inodeOf(file), written);
  EXPECT_EQ(FileUserDefaults(file).get("workspaceEntry"), json("dock"));
}

TEST(FileUserDefaults, DamagedStoreIsKeptAsideNotLost) {
  TempDir temp;
  const auto file = temp / "defaults.json";
  for (const std::string& damaged :
       std::vector<std::string>{"{\"workspaceEntry\": ", "[1, 2]", "\"text\"",
                                std::string("{\"workspaceEntry\": \"dock\"}\0x", 28)}) {
    writeFile(file, damaged);
    FileUserDefaults defaults(file);
    EXPECT_FALSE(defaults.get("workspaceEntry"));
    defaults.set("workspaceEntry", "menuBar");
    EXPECT_EQ(readFile(temp / "defaults.json.damaged"), damaged);
    EXPECT_EQ(FileUserDefaults(file).get("workspaceEntry"), json("menuBar"));
  }
}

// A damaged store that cannot be moved aside (a folder holds the name) stays as it was: the
// change fails, and a later one, once the name is free, still keeps it aside.
TEST(FileUserDefaults, DamagedStoreThatCannotBeMovedAsideIsKeptInPlace) {
  TempDir temp;
  const auto file = temp / "defaults.json";
  const std::string damaged = "{\"workspaceEntry\": ";
  writeFile(file, damaged);
  std::filesystem::create_directory(temp / "defaults.json.damaged");
  writeFile(temp / "defaults.json.damaged/the user's", "");
  FileUserDefaults defaults(file);
  EXPECT_THROW(defaults.set("workspaceEntry", "menuBar"), std::system_error);
  EXPECT_EQ(readFile(file), damaged);
  EXPECT_FALSE(defaults.get("workspaceEntry"));
  std::filesystem::remove_all(temp / "defaults.json.damaged");
  defaults.set("workspaceEntry", "menuBar");
  EXPECT_EQ(readFile(temp / "defaults.json.damaged"), damaged);
}

// A FIFO at the store's path is a damaged store, read at once: waiting on it for a writer
// would hang the application's launch (the test opens one after a while, so it ends either way).
TEST(FileUserDefaults, FifoStoreIsDamagedNotAHang) {
  TempDir temp;
  const auto file = temp / "defaults.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return FileUserDefaults(file); });
  bool waitedForAWriter = false;
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    waitedForAWriter = writer >= 0;
    if (writer >= 0) ::close(writer);
  }
  FileUserDefaults defaults = reading.get();
  EXPECT_FALSE(waitedForAWriter);
  defaults.set("workspaceEntry", "dock");
  EXPECT_EQ(FileUserDefaults(file).get("workspaceEntry"), json("dock"));
}

// A change that cannot be written throws with the system's error and is not kept, so the
// store never answers a value that the next start will not find.
TEST(FileUserDefaults, UnwritableStoreThrowsAndKeepsWhatItHad) {
  TempDir temp;
  writeFile(temp / "blocker", "a file where the folder should be");
  const auto readOnly = temp / "read-only/defaults.json";
  {
    FileUserDefaults defaults(readOnly);
    defaults.set("workspaceEntry", "dock");
  }
  // Root writes into any folder: for it, the folder belongs to another user instead.
  const bool root = ::geteuid() == 0;
  if (root)
    ASSERT_EQ(::chown(readOnly.parent_path().c_str(), 65534, 65534), 0);
  else
    ASSERT_EQ(::chmod(readOnly.parent_path().c_str(), 0500), 0);
  struct Case {
    std::filesystem::path file;
    int error;
  };
  for (const auto& [file, error] :
       {Case{temp / "blocker/defaults.json", ENOTDIR}, Case{readOnly, root ? EPERM : EACCES}}) {
    FileUserDefaults defaults(file);
    const auto before = defaults.get("workspaceEntry");
    try {
      defaults.set("workspaceEntry", "menuBar");
      ADD_FAILURE() << file << " took the change";
    } catch (const std::system_error& failure) {
      EXPECT_EQ(failure.code().value(), error) << file;
    }
    EXPECT_EQ(defaults.get("workspaceEntry"), before) << file;
    if (before) {
      EXPECT_THROW(defaults.remove("workspaceEntry"), std::system_error);
      EXPECT_EQ(defaults.get("workspaceEntry"), before);
      EXPECT_EQ(FileUserDefaults(file).get("workspaceEntry"), before);
    }
  }
  if (!root) ::chmod(readOnly.parent_path().c_str(), 0700);
}

TEST(FileUserDefaults, SuiteLivesInTheConfigFolder) {
  TempDir temp;
  const char* previous = std::getenv("XDG_CONFIG_HOME");
  const std::string saved = previous ? previous : "";
  ::setenv("XDG_CONFIG_HOME", temp.path().c_str(), 1);
  EXPECT_EQ(FileUserDefaults::fileForSuite("app.velmira.desktop"),
            temp / "app.velmira.desktop/defaults.json");
  if (previous)
    ::setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
}

TEST(JsonBundleInfo, ReadsInfoAndResources) {
  TempDir temp;
  writeFile(temp / "Info.json",
            R"({"CFBundleIdentifier": "app.velmira.desktop", "VelmiraDataDirectory": "/d",
                "CFBundleVersion": 1})");
  JsonBundleInfo bare(temp.path());
  EXPECT_EQ(bare.identifier(), "app.velmira.desktop");
  EXPECT_EQ(bare.string("VelmiraDataDirectory"), "/d");
  EXPECT_FALSE(bare.string("CFBundleVersion"));  // not a string
  EXPECT_FALSE(bare.string("Missing"));
  EXPECT_FALSE(bare.resources());
  EXPECT_EQ(bare.folder(), temp.path().parent_path());  // the bundle holds Contents/
  std::filesystem::create_directory(temp / "Resources");
  EXPECT_EQ(JsonBundleInfo(temp.path()).resources(), temp / "Resources");

  for (const std::string info : {"not json", "[]", R"({"CFBundleIdentifier": ""})"}) {
    writeFile(temp / "Info.json", info);
    EXPECT_FALSE(JsonBundleInfo(temp.path()).identifier()) << info;
  }
}

TEST(GioMimeTypes, KnownExtensionsOnly) {
  GioMimeTypes types;
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"png", "image/png"},          {"json", "application/json"}, {"svg", "image/svg+xml"},
      {"txt", "text/plain"},         {"zip", "application/zip"},   {"", std::nullopt},
      {"qqzzunknown", std::nullopt}, {"a/b", std::nullopt},
  };
  for (const auto& [extension, expected] : cases)
    EXPECT_EQ(types.forExtension(extension), expected) << extension;
}

TEST(GioWorkspace, RefusesWhatCannotBeOpened) {
  GioWorkspace workspace;
  EXPECT_FALSE(workspace.openURL("not a url"));
  EXPECT_FALSE(workspace.openURL(""));
  EXPECT_FALSE(workspace.openFolder("relative/folder"));
  EXPECT_FALSE(workspace.openFolder("/definitely/missing/folder"));
  EXPECT_FALSE(workspace.applicationPath("velmira-no-such-application"));
  EXPECT_FALSE(workspace.applicationPath("../escape"));
  // Each refusal says why, in GLib's words where GLib refused.
  EXPECT_NE(workspace.openURL("not a url").reason.find("not a url"), std::string::npos)
      << workspace.openURL("not a url").reason;
  EXPECT_NE(workspace.openFolder("/definitely/missing/folder").reason, "");
  const HandlerLaunch unhandled = workspace.openURL("velmira-no-such-scheme:item");
  EXPECT_FALSE(unhandled);
  EXPECT_NE(unhandled.reason, "");
  EXPECT_NE(unhandled.reason, "no handler started") << "GIO's own message is kept";
}

// Every mount the user can enter is told of, wherever it lies: a library on a loop-mounted
// disk at a folder of its own, not under /media.
TEST(GioWorkspace, TellsOfMountsOutsideMedia) {
  VELMIRA_NEED(::geteuid() == 0, "root (to mount a loop device)");
  VELMIRA_NEED(velmira::testing::havePrograms({"mkfs.ext4", "mount", "umount"}),
               "mkfs.ext4, mount and umount");
  TempDir temp;
  const auto image = (temp / "disk.img").string();
  const auto point = temp / "library";
  std::filesystem::create_directory(point);
  writeFile(temp / "disk.img", "");
  ASSERT_EQ(::truncate(image.c_str(), 8 << 20), 0);
  ASSERT_TRUE(velmira::testing::runProgram({"mkfs.ext4", "-q", "-F", image}).exited(0));

  GioWorkspace workspace;
  int mounted = 0;
  int unmounted = 0;
  workspace.observeVolumes([&] { ++mounted; }, [&] { ++unmounted; });
  velmira::testing::runUntil([] { return false; }, std::chrono::milliseconds(200));
  mounted = unmounted = 0;
  VELMIRA_NEED(
      velmira::testing::runProgram({"mount", "-o", "loop", image, point.string()}).exited(0),
      "a loop device to mount");
  EXPECT_TRUE(velmira::testing::runUntil([&] { return mounted > 0; }, std::chrono::seconds(20)));
  ASSERT_TRUE(velmira::testing::runProgram({"umount", point.string()}).exited(0));
  EXPECT_TRUE(velmira::testing::runUntil([&] { return unmounted > 0; }, std::chrono::seconds(20)));
}

}  // namespace
}  // namespace velmira::gtk
