// The store on storage that fails as real storage does: a FUSE server that stops answering (a
// dead sshfs or NFS after a suspend), with the real GIO mount watcher and real threads around
// the store, and an ext4 volume that turned itself read-only after an error.
#include <glib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/glib_queue.h"
#include "common/page_operation.h"
#include "platform/linux/gio_workspace.h"
#include "store/atomic_save.h"
#include "store/desktop_files.h"
#include "store/history_cache.h"
#include "store/linux_bookmarks.h"
#include "testing/platform/fakes.h"
#include "testing/prerequisites.h"
#include "testing/store/answering_mount.h"
#include "testing/store/atomic_save_test_support.h"
#include "testing/task_outcome.h"
#include "testing/temp_dir.h"

namespace velmira::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Resumes a stopped server after `limit` unless the test did first: code that waits on the
// mount from the main thread then gets its answer late instead of never, and the test sees
// that the watchdog had to step in.
class Watchdog {
 public:
  Watchdog(AnsweringMount& mount, std::chrono::seconds limit)
      : thread_([this, &mount, limit] {
          std::unique_lock lock(mutex_);
          if (!wake_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            mount.resume();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> fired_ = false;
  std::thread thread_;
};

// Iterates the default main context until `done` or `limit`.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
  }
  return true;
}

bool run(const std::vector<std::string>& command) { return runProgram(command).exited(0); }

class VolumeFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VELMIRA_NEED(::geteuid() == 0, "root (a private mount namespace, loop devices)");
    // The stopped server must hold up nothing outside this test: its mounts live in a mount
    // namespace of this process's own (the main thread's, which the lanes' threads share).
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0);
    ASSERT_EQ(::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    for (auto& row : files.operations()) rows.emplace(std::string(row.name), std::move(row));
  }
  void TearDown() override {
    for (auto point = mounted.rbegin(); point != mounted.rend(); ++point)
      ::umount2(point->c_str(), MNT_DETACH);
  }

  // A page call through the shell's row, started now.
  std::shared_ptr<TaskOutcome<json>> call(const std::string& name, json arguments) {
    return startTask(std::get<PageOperation::Awaited>(rows.at(name).handler)(std::move(arguments)));
  }
  // A page call to its end.
  json answer(const std::string& name, json arguments) {
    auto outcome = call(name, std::move(arguments));
    EXPECT_TRUE(runUntil([&] { return outcome->done; }, 30s)) << name;
    EXPECT_FALSE(outcome->error) << name << ": " << outcome->describe();
    return outcome->value.value_or(json());
  }
  json grant(const fs::path& folder) {
    json root;
    spawn<json>(files.pick(json::array({"directory", true, nullptr}), window),
                [&root](std::variant<std::exception_ptr, json> r) {
                  if (r.index() == 1) root = std::get<1>(r);
                });
    panel.finish(folder);
    EXPECT_TRUE(runUntil([&] { return !root.is_null(); }, 10s)) << folder;
    return root;
  }
  static json child(const json& root, const std::string& name) {
    return descriptor(root["grant"].get<std::string>(), {name}, FileKind::File, name);
  }
  std::unique_ptr<AnsweringMount> answering(const std::string& name) {
    fs::create_directory(temp / (name + "-backing"));
    fs::create_directory(temp / name);
    auto mount = std::make_unique<AnsweringMount>(temp / (name + "-backing"), temp / name,
                                                  std::vector<std::string>{});
    return mount;
  }
  // An ext4 image mounted at `point` (made); "" when it could not be.
  std::string ext4(const fs::path& point, const std::string& options = "loop") {
    const auto image = point.string() + ".img";
    fs::create_directory(point);
    if (!run({"truncate", "-s", "16M", image}) || !run({"mkfs.ext4", "-q", "-F", image}) ||
        !run({"mount", "-o", options, image, point}))
      return "";
    mounted.push_back(point);
    return image;
  }

  TempDir temp;
  GLibQueue queue;
  FakeUserDefaults defaults;
  LinuxBookmarks bookmarks;
  gtk::GioWorkspace workspace;
  FakeMimeTypes mimeTypes;
  FakeBundleInfo bundle;
  FakeOpenPanel panel;
  FakeWindow window;
  DesktopFiles files{{queue, defaults, bookmarks, workspace, mimeTypes, bundle, panel}};
  std::map<std::string, PageOperation> rows;
  std::vector<fs::path> mounted;
};

#define NEED_MOUNT(mount)                                                    \
  VELMIRA_NEED((mount)->mounted(), "a FUSE mount of the tests' file system") \
      << ": " << (mount)->reason()

// Another mount's server stops: the watcher starts, hears of a new mount, and the page's calls
// on other grants answer (a stale one too), all while it is stopped.
TEST_F(VolumeFaultsTest, AnUnrelatedHungMountHoldsUpNoStartNoMountEventAndNoOtherGrant) {
  VELMIRA_NEED(havePrograms({"mkfs.ext4", "mount", "truncate"}), "mkfs.ext4, mount, truncate");
  auto hung = answering("hung");
  NEED_MOUNT(hung);
  fs::create_directory(temp / "local");
  writeFile(temp / "local" / "a.txt", "a");
  const json local = grant(temp / "local");
  // A grant whose volume is gone: its resolution looks for the volume among the mounts.
  ASSERT_NE(ext4(temp / "stick"), "");
  fs::create_directory(temp / "stick" / "lib");
  const json stale = grant(temp / "stick" / "lib");
  ASSERT_EQ(::umount2((temp / "stick").c_str(), 0), 0);
  mounted.pop_back();

  hung->stop();
  const Watchdog watchdog(*hung, 20s);
  int mountsAdded = 0;
  workspace.observeVolumes([&] { ++mountsAdded; }, [] {});
  EXPECT_FALSE(watchdog.fired()) << "the watcher's start waited for the stopped server";

  // A stick plugged in meanwhile (GIO tells of no tmpfs).
  ASSERT_NE(ext4(temp / "event"), "");
  EXPECT_TRUE(runUntil([&] { return mountsAdded > 0; }, 30s));
  EXPECT_FALSE(watchdog.fired()) << "the mount event waited for the stopped server";

  const auto staleCall = call("entries", json::array({stale}));
  const auto listed = call("entries", json::array({local}));
  EXPECT_TRUE(runUntil([&] { return listed->done; }, 30s));
  EXPECT_FALSE(watchdog.fired()) << "another grant's call waited for the stopped server";
  ASSERT_TRUE(listed->value) << listed->describe();
  EXPECT_EQ(listed->value->size(), 1u);

  hung->resume();
  EXPECT_TRUE(runUntil([&] { return staleCall->done; }, 30s));
  EXPECT_TRUE(staleCall->error) << "a grant whose volume is gone lists nothing";
}

// The grant's own server stops: its call waits, in order, and answers once the server does;
// another grant's call and the quit's end of every save answer meanwhile.
TEST_F(VolumeFaultsTest, ACallOnAHungGrantHoldsUpOnlyThatGrant) {
  auto hung = answering("hung");
  NEED_MOUNT(hung);
  fs::create_directory(temp / "hung" / "lib");
  writeFile(temp / "hung" / "lib" / "a.txt", "old");
  writeFile(temp / "hung" / "lib" / std::string(HistoryCacheNames::Manifest), "{}");
  fs::create_directory(temp / "local");
  writeFile(temp / "local" / "b.txt", "b");
  const json remote = grant(temp / "hung" / "lib");
  const json local = grant(temp / "local");
  const auto token =
      answer("begin-write", json::array({child(remote, "a.txt")})).get<std::string>();
  answer("write-text-chunk", json::array({token, "new"}));
  const fs::path backing = temp / "hung-backing" / "lib";
  ASSERT_EQ(entriesStartingWith(backing, std::string(kTemporaryPrefix)).size(), 1u);

  hung->stop();
  const Watchdog watchdog(*hung, 20s);
  const auto stuck = call("entries", json::array({remote}));
  const auto version = call("file-version", json::array({child(remote, "a.txt")}));
  const std::string manifestName(HistoryCacheNames::Manifest);
  const auto history =
      call("manifest-index", json::array({child(remote, manifestName), "0:0:0:0:0:0:0"}));
  const auto listed = call("entries", json::array({local}));
  EXPECT_TRUE(runUntil([&] { return listed->done; }, 30s));
  EXPECT_FALSE(watchdog.fired()) << "another grant's call waited for the stopped server";
  EXPECT_FALSE(stuck->done);
  ASSERT_TRUE(listed->value) << listed->describe();
  EXPECT_EQ(listed->value->size(), 1u);

  // The quit ends every open save without waiting for the stopped mount.
  files.abortWrites();
  EXPECT_FALSE(watchdog.fired()) << "the quit waited for the stopped server";
  EXPECT_FALSE(files.hasOpenWrites());
  EXPECT_FALSE(stuck->done);

  hung->resume();
  EXPECT_TRUE(runUntil([&] { return stuck->done && version->done && history->done; }, 30s));
  EXPECT_EQ(history->describe(), "NotReadableError/" + std::string(ShellMessage::Default))
      << "the manifest's version is not the one asked for";
  ASSERT_TRUE(stuck->value) << stuck->describe();
  EXPECT_NE(stuck->value->dump().find("\"a.txt\""), std::string::npos) << *stuck->value;
  EXPECT_TRUE(version->value) << version->describe();
  // The aborted save's temporary goes once the mount answers, after the calls before it.
  EXPECT_TRUE(runUntil(
      [&] { return entriesStartingWith(backing, std::string(kTemporaryPrefix)).empty(); }, 30s));
  EXPECT_EQ(readFile(backing / "a.txt"), "old");
}

// ext4 that met an error remounts itself read-only: its folders still pass access(), but
// nothing can be written there any more.
TEST_F(VolumeFaultsTest, AVolumeThatTurnedReadOnlyDeniesWriting) {
  VELMIRA_NEED(havePrograms({"mkfs.ext4", "mount", "truncate"}), "mkfs.ext4, mount, truncate");
  const fs::path point = temp / "disk";
  ASSERT_NE(ext4(point, "loop,errors=remount-ro"), "");
  fs::create_directory(point / "lib");
  const json root = grant(point / "lib");
  EXPECT_EQ(answer("permission", json::array({root, true})), "granted");

  // The kernel's own error trigger, as a failing disk would set it off.
  struct stat status {};
  ASSERT_EQ(::stat(point.c_str(), &status), 0);
  std::string device;
  for (const auto& entry : fs::directory_iterator("/sys/fs/ext4")) {
    struct stat candidate {};
    if (::stat(("/dev/" + entry.path().filename().string()).c_str(), &candidate) == 0 &&
        candidate.st_rdev == status.st_dev)
      device = entry.path().filename();
  }
  ASSERT_FALSE(device.empty());
  std::ofstream(fs::path("/sys/fs/ext4") / device / "trigger_fs_error") << "1";
  EXPECT_NE(::mkdir((point / "lib" / "probe").c_str(), 0700), 0) << "the volume is read-only";

  EXPECT_EQ(answer("permission", json::array({root, true})), "denied");
  EXPECT_EQ(answer("permission", json::array({root})), "granted");
}

}  // namespace
}  // namespace velmira::testing
