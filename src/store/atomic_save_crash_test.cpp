// Saves run in a separate process (save_probe) under strace: killed at each system call the
// save makes, every occurrence, or with system calls made to fail. Whatever happens, the
// target holds the old bytes or the new ones, a hard link to the old file still holds the old
// bytes, and at most one temporary is left (only by a kill; a failure leaves none).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/desktop_error.h"
#include "store/atomic_save.h"
#include "store/file_error.h"
#include "testing/codex_peers.h"
#include "testing/prerequisites.h"
#include "testing/store/atomic_save_test_support.h"
#include "testing/temp_dir.h"

// Whether this build runs under AddressSanitizer (gcc and clang spell it differently).
#if defined(__SANITIZE_ADDRESS__)
#define VELMIRA_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMIRA_ASAN 1
#endif
#endif

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::pattern;
using testing::readFile;
using testing::runProgram;
using testing::writeFile;

constexpr const char* kProbe = VELMIRA_SAVE_PROBE;

// One system call of the save: its name, how many calls of that name the process had made
// when it came (counting from the start, as strace's when= does), and its trace line.
struct Call {
  std::string name;
  int occurrence = 0;
  std::string line;
};

// The calls strace saw after the probe's getppid() marker.
std::vector<Call> saveCalls(const fs::path& traceFile) {
  std::ifstream in(traceFile);
  std::map<std::string, int> seen;
  std::vector<Call> calls;
  bool inSave = false;
  for (std::string line; std::getline(in, line);) {
    const auto paren = line.find('(');
    if (line.starts_with("---") || line.starts_with("+++") || paren == std::string::npos) continue;
    const std::string name = line.substr(0, paren);
    const int occurrence = ++seen[name];
    if (inSave) calls.push_back({name, occurrence, line});
    if (name == "getppid") inSave = true;
  }
  return calls;
}

// A save of `target` in a fresh folder, from `oldBytes` to `newBytes`, driven by `plan`.
struct Scenario {
  std::string plan;
  std::string oldBytes;
  std::string newBytes;
  fs::path root;  // where the scenario's folders are made

  fs::path prepare(const std::string& name) const {
    const auto folder = root / name;
    fs::remove_all(folder);
    fs::create_directory(folder);
    writeFile(folder / "doc", oldBytes);
    fs::create_hard_link(folder / "doc", folder / "link");
    return folder;
  }
  fs::path newContent() const { return root / "new-content"; }

  // The probe under strace, with `options` before the program; answers its result.
  testing::ProgramResult run(const fs::path& folder, std::vector<std::string> options) const {
    std::vector<std::string> argv = {"strace", "-qq"};
    argv.insert(argv.end(), options.begin(), options.end());
    for (const auto& arg :
         {std::string(kProbe), folder.string(), std::string("doc"), newContent().string(), plan})
      argv.push_back(arg);
    return runProgram(argv);
  }
};

// The state every way out must leave: the target old or new, the link old, and nothing else
// than at most `temporariesAllowed` temporaries. Answers whether the target is new.
bool expectIntact(const Scenario& s, const fs::path& folder, std::size_t temporariesAllowed) {
  std::size_t temporaries = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(kTemporaryPrefix))
      ++temporaries;
    else
      EXPECT_TRUE(name == "doc" || name == "link") << "unexpected " << name;
  }
  EXPECT_LE(temporaries, temporariesAllowed);
  const std::string now = readFile(folder / "doc");
  EXPECT_TRUE(now == s.oldBytes || now == s.newBytes) << "torn target: " << now.size() << " bytes";
  EXPECT_TRUE(readFile(folder / "link") == s.oldBytes) << "the old file was written in place";
  return now == s.newBytes;
}

json report(const testing::ProgramResult& result) {
  const auto end = result.output.find_last_not_of('\n');
  const auto start = result.output.rfind('\n', end);
  return json::parse(result.output.substr(start == std::string::npos ? 0 : start + 1), nullptr,
                     false);
}

class SaveCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(VELMIRA_ASAN)
    // LeakSanitizer refuses to run under a tracer; the probe's leaks are checked untraced.
    const char* options = std::getenv("ASAN_OPTIONS");
    ::setenv("ASAN_OPTIONS", (std::string(options ? options : "") + ":detect_leaks=0").c_str(), 1);
#endif
    if (!testing::havePrograms({"strace"})) VELMIRA_MISSING_PEER() << "strace is not installed";
    // ptrace may be refused (a container without the capability): nothing can be injected.
    VELMIRA_NEED(runProgram({"strace", "-qq", "-o", "/dev/null", "true"}).exited(0),
                 "strace able to trace (ptrace is refused here)");
  }

  Scenario scenario(const fs::path& root, std::string plan, std::string oldBytes,
                    std::string newBytes) {
    Scenario s{std::move(plan), std::move(oldBytes), std::move(newBytes), root};
    writeFile(s.newContent(), s.newBytes);
    return s;
  }

  // Traces one undisturbed save, which must succeed, and answers its system calls.
  std::vector<Call> trace(const Scenario& s) {
    const auto folder = s.prepare("trace");
    const auto traceFile = s.root / "trace.txt";
    const auto result = s.run(folder, {"-o", traceFile.string()});
    EXPECT_TRUE(result.exited(0)) << result.output;
    EXPECT_TRUE(expectIntact(s, folder, 0)) << "the undisturbed save did not complete";
    EXPECT_EQ(report(result)["open"], false);
    return saveCalls(traceFile);
  }

  // Kills the save at every system call it makes, each occurrence, and checks what is left.
  void killAtEveryCall(const Scenario& s) {
    const auto calls = trace(s);
    ASSERT_GT(calls.size(), 10u);
    int endedOld = 0, endedNew = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
      const auto& call = calls[i];
      SCOPED_TRACE("killed at " + call.line);
      const auto folder = s.prepare("kill-" + std::to_string(i));
      const auto result = s.run(
          folder, {"-o", "/dev/null", "-e", "trace=" + call.name, "-e",
                   "inject=" + call.name + ":signal=KILL:when=" + std::to_string(call.occurrence)});
      ASSERT_TRUE(result.killed()) << "the kill missed; the save's calls changed between runs";
      (expectIntact(s, folder, 1) ? endedNew : endedOld)++;
      fs::remove_all(folder);
    }
    // Kills before the rename leave the old file, kills after it the new one.
    EXPECT_GT(endedOld, 0);
    EXPECT_GT(endedNew, 0);
  }

  // Makes the first save call named `name` whose trace line contains `needle` fail with
  // `error`, and answers the probe's report after checking what is left.
  json failCall(const Scenario& s, const std::string& name, const std::string& needle,
                const std::string& error, bool expectNew = false) {
    const auto calls = trace(s);
    const auto call = std::find_if(calls.begin(), calls.end(), [&](const Call& c) {
      return c.name == name && c.line.find(needle) != std::string::npos;
    });
    if (call == calls.end()) {
      ADD_FAILURE() << "the save makes no " << name << " call with " << needle;
      return nullptr;
    }
    const auto folder = s.prepare("fail-" + name);
    const auto result = s.run(folder, {"-o", "/dev/null", "-e", "trace=" + name, "-e",
                                       "inject=" + name + ":error=" + error +
                                           ":when=" + std::to_string(call->occurrence)});
    EXPECT_TRUE(result.exited(0)) << result.output;
    EXPECT_EQ(expectIntact(s, folder, 0), expectNew);
    const json answer = report(result);
    EXPECT_EQ(answer["open"], false) << "the writer outlived its failure";
    fs::remove_all(folder);
    return answer["replies"];
  }

  testing::TempDir dir;
};

#if defined(VELMIRA_ASAN)
#define VELMIRA_KILL_MATRIX(name) DISABLED_##name
#else
#define VELMIRA_KILL_MATRIX(name) name
#endif

// The kill matrix runs in the normal build only: under the sanitizers each of its hundreds of
// traced runs is many times slower, and the code under test is the same.
TEST_F(SaveCrashTest, VELMIRA_KILL_MATRIX(KillAtEveryCallOfAChunkedSave)) {
  killAtEveryCall(scenario(dir.path(), "chunks:16384", pattern(40000, 1), pattern(70000, 2)));
}

TEST_F(SaveCrashTest, VELMIRA_KILL_MATRIX(KillAtEveryCallOfASaveThatReusesOldBytes)) {
  // More than one reuse call: the old file is over 4 MiB.
  const auto old = pattern(5 << 20, 3);
  killAtEveryCall(
      scenario(dir.path(), "reuse:100", old, pattern(100, 4) + old.substr(100) + "tail"));
}

const json kDefaultError = {{"error", "OperationError"}, {"message", ShellMessage::Default}};

TEST_F(SaveCrashTest, FailedSystemCallsEndTheSaveCleanly) {
  const auto s = scenario(dir.path(), "chunks:16384", pattern(40000, 5), pattern(70000, 6));
  // The flush's error is the platform's, shown with the bridge's defaults.
  auto replies = failCall(s, "fsync", "", "EIO");
  EXPECT_EQ(replies[replies.size() - 2], kDefaultError) << replies;
  EXPECT_EQ(replies.back(), json({{"value", nullptr}}));

  // A failed chunk leaves the save open; the abort that follows removes it. (The chunk's write
  // is the first of 16384 bytes: sanitizer runtimes make small writes of their own.)
  replies = failCall(s, "write", "16384) = 16384", "ENOSPC");
  EXPECT_EQ(replies[1], kDefaultError) << replies;
  EXPECT_EQ(replies.back(), json({{"value", nullptr}}));

  const auto mapped = [](int error) { return replyError(fileError(error)); };
  replies = failCall(s, "renameat", "", "EIO");
  EXPECT_EQ(replies[replies.size() - 2], mapped(EIO)) << replies;
  replies = failCall(s, "renameat", "", "EACCES");
  EXPECT_EQ(replies[replies.size() - 2], mapped(EACCES)) << replies;

  replies = failCall(s, "openat", std::string(kTemporaryPrefix), "EACCES");
  EXPECT_EQ(replies, json::array({mapped(EACCES)}));
  // A temporary whose mode cannot be set exactly is removed before anything is written to it
  // (a file system that holds no modes at all is the exception, tried on FUSE).
  replies = failCall(s, "fchmod", "", "EIO");
  EXPECT_EQ(replies, json::array({mapped(EIO)}));
}

TEST_F(SaveCrashTest, TheFolderIsFlushedAfterTheRename) {
  // Without the folder on the disk, a power loss can undo a rename that was answered as done.
  const auto s = scenario(dir.path(), "chunks:16384", pattern(40000, 11), pattern(70000, 12));
  const auto calls = trace(s);
  const auto rename =
      std::find_if(calls.begin(), calls.end(), [](const Call& c) { return c.name == "renameat"; });
  ASSERT_NE(rename, calls.end());
  const std::string folderFlush =
      "fsync(" + rename->line.substr(9, rename->line.find(',') - 9) + ")";
  EXPECT_TRUE(std::any_of(rename, calls.end(),
                          [&](const Call& c) { return c.line.starts_with(folderFlush); }))
      << "no " << folderFlush << " after " << rename->line;

  // A failed folder flush is the save's failure, though the new bytes are in place.
  const auto replies = failCall(s, "fsync", folderFlush, "EIO", true);
  EXPECT_EQ(replies[replies.size() - 2], kDefaultError) << replies;
}

TEST_F(SaveCrashTest, FailedReuseCopyLeavesTheSaveOpenUntilAborted) {
  const auto s = scenario(dir.path(), "reuse:10", pattern(30000, 7),
                          pattern(10, 8) + pattern(30000, 7).substr(10));
  const auto replies = failCall(s, "pread64", "", "EIO");
  EXPECT_EQ(replies[2], kDefaultError) << replies;
  EXPECT_EQ(replies.back(), json({{"value", nullptr}}));
}

// The clone path, on a loop-mounted XFS with reflink.
class CloneCrashTest : public SaveCrashTest {
 protected:
  static void SetUpTestSuite() { volume_.start(); }
  static void TearDownTestSuite() { volume_.stop(); }
  void SetUp() override {
    SaveCrashTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    volume_.enter(root_);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }
  Scenario cloneScenario() {
    const auto old = pattern(6 << 20, 9);
    return scenario(root_, "clone-reuse:100", old, pattern(100, 10) + old.substr(100) + "tail");
  }
  static inline testing::SuiteReflinkVolume volume_;
  fs::path root_;
};

TEST_F(CloneCrashTest, VELMIRA_KILL_MATRIX(KillAtEveryCallOfACloneSave)) {
  const auto s = cloneScenario();
  const auto calls = trace(s);
  ASSERT_TRUE(std::any_of(calls.begin(), calls.end(), [](const Call& c) {
    return c.line.find("FICLONE") != std::string::npos;
  }));
  killAtEveryCall(s);
}

TEST_F(CloneCrashTest, AFailedCloneFallsBackToAFreshTemporary) {
  const auto s = cloneScenario();
  const auto replies = failCall(s, "ioctl", "FICLONE", "EOPNOTSUPP", true);
  EXPECT_EQ(replies[0]["value"]["cloned"], false) << replies;
  EXPECT_TRUE(replies.back()["value"].contains("nativeVersion")) << replies;
}

TEST_F(CloneCrashTest, AFailedCutEndsTheSave) {
  const auto replies = failCall(cloneScenario(), "ftruncate", "", "EIO");
  EXPECT_EQ(replies[replies.size() - 2], kDefaultError) << replies;
}

}  // namespace
}  // namespace velmira
