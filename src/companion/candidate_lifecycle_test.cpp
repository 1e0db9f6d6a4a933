/*
 * Exercises CandidateLifecycle against real files and real child processes. It covers configure's
 * refusal of any path that is not a fresh native.jsonl in a real, writable folder, and the record
 * layout with its key overrides. It also covers appends after the log has been swapped for a link
 * or FIFO, whole lines under concurrent writers, and drain's wait, SIGKILL and confirmation.
 * Drains run on a ManualQueue, so time passes only when a test advances it. Each test reaps its
 * children and calls processExited itself, as a termination callback would.
 */
#include "companion/candidate_lifecycle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "common/creation_error.h"
#include "common/json.h"
#include "common/manual_queue.h"
#include "testing/as_user.h"
#include "testing/temp_dir.h"

// Passed to posix_spawn so each child gets the test's environment.
extern char** environ;

namespace velmira {
namespace {

using testing::TempDir;

// A line that is not a JSON object fails the test and is dropped, so size checks count only whole
// records.
std::vector<nlohmann::json> lines(const std::filesystem::path& file) {
  std::istringstream in(testing::readFile(file));
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    auto record = parseJsonObject(line);
    EXPECT_TRUE(record) << line;
    if (record) out.push_back(*record);
  }
  return out;
}

// Answers the CreationError message, or an empty string when configure succeeded.
std::string configureError(CandidateLifecycle& lifecycle, const std::filesystem::path& file) {
  try {
    lifecycle.configure(file);
  } catch (const CreationError& e) {
    return e.message();
  }
  return "";
}

TEST(CandidateLifecycle, ConfigureRefusesWhatIsNotAFreshLogInARealFolder) {
  TempDir dir;
  // owner holds an existing log, link is a directory link to owner, and other holds a dangling
  // link named native.jsonl.
  std::filesystem::create_directory(dir / "owner");
  std::filesystem::create_directory_symlink(dir / "owner", dir / "link");
  testing::writeFile(dir / "owner" / "native.jsonl", "");
  std::filesystem::create_directory(dir / "other");
  std::filesystem::create_symlink(dir / "nowhere", dir / "other" / "native.jsonl");

  const std::string invalid = "Invalid lifecycle file.";
  // In order: a relative path, a wrong file name, a parent containing ".." (realpath rewrites it,
  // so it differs), a parent reached through a link, an existing file, an existing dangling link
  // (lstat sees the link itself), and a parent that does not exist (realpath fails).
  const struct {
    std::filesystem::path file;
    std::string error;
  } cases[] = {
      {"owner/native.jsonl", invalid},
      {dir / "fresh" / "other.jsonl", invalid},
      {dir / "owner" / ".." / "native.jsonl", invalid},
      {dir / "link" / "native.jsonl", invalid},
      {dir / "owner" / "native.jsonl", invalid},
      {dir / "other" / "native.jsonl", invalid},
      {dir / "missing" / "native.jsonl", invalid},
  };
  for (const auto& c : cases) {
    CandidateLifecycle lifecycle;
    EXPECT_EQ(configureError(lifecycle, c.file), c.error) << c.file;
    // A refused configure leaves no log path set.
    EXPECT_FALSE(lifecycle.file());
  }

  CandidateLifecycle lifecycle;
  // With umask 0, the 0600 checked below comes from the create call itself and not from the mask.
  const mode_t old = ::umask(0);
  EXPECT_EQ(configureError(lifecycle, dir / "native.jsonl"), "");
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "native.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_size, 0);
}

// A folder the user may not write: root may write anywhere, so as root the case runs as
// another user.
TEST(CandidateLifecycle, ConfigureInAFolderTheUserCannotWriteFails) {
  TempDir dir;
  const std::filesystem::path locked = dir / "locked";
  std::filesystem::create_directory(locked);
  const bool root = ::geteuid() == 0;
  if (root) {
    // As root: 0711 lets the other user pass through dir, and giving locked to nobody makes its
    // 0500 (no write) apply to that user.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
    ASSERT_EQ(::chown(locked.c_str(), testing::kNobody, testing::kNobody), 0);
  }
  ASSERT_EQ(::chmod(locked.c_str(), 0500), 0);
  const auto refused = [&] {
    CandidateLifecycle lifecycle;
    const bool failed =
        configureError(lifecycle, locked / "native.jsonl") == "Cannot create lifecycle file.";
    // A failure must also leave no log path set and no file behind.
    return failed && !lifecycle.file() && !std::filesystem::exists(locked / "native.jsonl");
  };
  if (root) {
    // The lambda answers 0 only when configure was refused as expected.
    EXPECT_EQ(testing::runAsUser([&] { return refused() ? 0 : 1; }), 0);
  } else {
    EXPECT_TRUE(refused());
  }
}

TEST(CandidateLifecycle, RecordsCarryBaseKeysOverriddenByFieldsAndEscapeSlashes) {
  TempDir dir;
  CandidateLifecycle unconfigured;
  // An unconfigured lifecycle still builds and answers the full record; it only writes nothing.
  const auto loose = unconfigured.event("native_start");
  EXPECT_EQ(loose["event"], "native_start");
  EXPECT_EQ(loose["role"], "native");
  EXPECT_EQ(loose["pid"], ::getpid());
  EXPECT_TRUE(loose["monotonicNs"].is_number_unsigned());
  EXPECT_TRUE(std::regex_match(loose["utc"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));

  CandidateLifecycle lifecycle;
  lifecycle.configure(dir / "native.jsonl");
  lifecycle.event("native_start");
  const auto record =
      lifecycle.event("cleanup_start", {{"event", "renamed"}, {"pid", 7}, {"reason", "a/b"}});
  EXPECT_EQ(record["event"], "renamed");
  EXPECT_EQ(record["pid"], 7);

  const std::string text = testing::readFile(dir / "native.jsonl");
  // The slash is written escaped as "\/".
  EXPECT_NE(text.find(R"("reason":"a\/b")"), std::string::npos) << text;
  const auto written = lines(dir / "native.jsonl");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0]["event"], "native_start");
  EXPECT_EQ(written[1], record);
  // Sorted keys: "event" < "monotonicNs" < "pid" < "reason" < "role" < "utc".
  EXPECT_EQ(text.substr(text.find('\n') + 1, 9), R"({"event":)");
}

// A FIFO without a reader would hold an append that waited for one for ever.
TEST(CandidateLifecycle, AppendsNeitherFollowALinkNorWaitOnAFifoPutInPlaceOfTheLog) {
  TempDir dir;
  testing::writeFile(dir / "target", "");
  // Each replacement puts something else at the log's path after configure: a link to target, or a
  // FIFO with no reader.
  const std::function<void(const std::filesystem::path&)> replacements[] = {
      [&](const std::filesystem::path& log) {
        std::filesystem::create_symlink(dir / "target", log);
      },
      [](const std::filesystem::path& log) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
  };
  for (const auto& replace : replacements) {
    CandidateLifecycle lifecycle;
    lifecycle.configure(dir / "native.jsonl");
    std::filesystem::remove(dir / "native.jsonl");
    replace(dir / "native.jsonl");
    // The record is still answered although nothing is written; the test returning at all shows
    // the FIFO did not block the append.
    EXPECT_EQ(lifecycle.event("native_exit")["event"], "native_exit");
    std::filesystem::remove(dir / "native.jsonl");
  }
  // target stays empty, so no append followed the link.
  EXPECT_EQ(testing::readFile(dir / "target"), "");
}

TEST(CandidateLifecycle, ConcurrentRecordsAreWholeLines) {
  TempDir dir;
  CandidateLifecycle lifecycle;
  lifecycle.configure(dir / "native.jsonl");
  // 5000-byte fields make the main thread's lines long, so writes that interleaved would tear
  // them.
  const std::string wide(5000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) lifecycle.processExited(1000 + t, i);
    });
  }
  for (int i = 0; i < 50; ++i) lifecycle.event("main", {{"wide", wide}});
  for (auto& t : threads) t.join();
  // 4 threads × 50 process_exit records plus 50 main records make 250, each a whole parseable
  // line.
  EXPECT_EQ(lines(dir / "native.jsonl").size(), 250u);
}

// A real child held by its pidfd, started the way the companion's children are.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
  // `ignoreTermination`: the child starts with SIGTERM ignored (inherited across exec, so no
  // window in which a signal could arrive first).
  explicit Child(const char* script, bool ignoreTermination = false) {
    const char* argv[] = {"/bin/sh", "-c", script, nullptr};
    auto old = ::signal(SIGTERM, ignoreTermination ? SIG_IGN : SIG_DFL);
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ),
              0);
    ::signal(SIGTERM, old);
    // The child stays unreaped until reap(), so its pid cannot be reused while this pidfd is
    // opened.
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    EXPECT_GE(pidfd, 0);
  }
  bool reaped = false;
  // Kills and reaps any child the test did not reap, so no process or zombie outlives the test.
  ~Child() {
    if (pidfd >= 0) ::close(pidfd);
    if (!reaped && pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  bool ended() const {
    siginfo_t info{};
    // WNOWAIT checks whether the child has ended without reaping it, so a later reap() still gets
    // its status.
    return ::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }
  int reap() {
    int status = 0;
    ::waitpid(pid, &status, 0);
    reaped = true;
    return status;
  }
};

struct Drained {
  std::optional<nlohmann::json> record;
};

// The record is set only on a normal result (variant index 1); an unset record means the drain is
// still waiting or ended by exception.
void startDrain(CandidateLifecycle& lifecycle, ManualQueue& queue, Drained& out) {
  std::function<void(std::variant<std::exception_ptr, nlohmann::json>)> done =
      [&out](std::variant<std::exception_ptr, nlohmann::json> r) {
        if (r.index() == 1) out.record = std::get<1>(r);
      };
  spawn(lifecycle.drain(queue), std::move(done));
}

TEST(CandidateLifecycle, DrainWithNothingRunningConfirmsAtOnce) {
  TempDir dir;
  ManualQueue queue;
  CandidateLifecycle lifecycle;
  lifecycle.configure(dir / "native.jsonl");
  Drained empty;
  startDrain(lifecycle, queue, empty);
  // With no children, drain finishes at once, before any queue time passes.
  ASSERT_TRUE(empty.record);
  EXPECT_EQ((*empty.record)["event"], "owned_runtime_stopped");
  EXPECT_EQ((*empty.record)["confirmed"], true);

  // A child reaped (and its end logged, as its termination callback does) before the drain is
  // neither waited for nor signalled.
  Child gone("exit 0");
  gone.reap();
  lifecycle.processStarted(gone.pid, gone.pidfd);
  lifecycle.processExited(gone.pid, 0);
  Drained after;
  startDrain(lifecycle, queue, after);
  ASSERT_TRUE(after.record);
  EXPECT_EQ((*after.record)["confirmed"], true);
  // No pending timer shows the drain never slept.
  EXPECT_EQ(queue.pendingTimers(), 0u);

  const auto written = lines(dir / "native.jsonl");
  // Four lines: the first drain's record, process_start, process_exit, and the second drain's
  // record.
  ASSERT_EQ(written.size(), 4u);
  EXPECT_EQ(written[1]["event"], "process_start");
  EXPECT_EQ(written[1]["reason"], "official-runtime");
}

TEST(CandidateLifecycle, DrainWaitsFiveSecondsThenKillsTheChildThatIgnoresTermination) {
  TempDir dir;
  ManualQueue queue;
  CandidateLifecycle lifecycle;
  lifecycle.configure(dir / "native.jsonl");
  Child quits("exit 3");
  Child stubborn("exec sleep 1000", true);
  lifecycle.processStarted(quits.pid, quits.pidfd);
  lifecycle.processStarted(stubborn.pid, stubborn.pidfd);
  ::kill(stubborn.pid, SIGTERM);
  // quits is reaped and logged before the drain, so only stubborn is watched.
  EXPECT_EQ(WEXITSTATUS(quits.reap()), 3);
  lifecycle.processExited(quits.pid, 3);

  Drained drained;
  startDrain(lifecycle, queue, drained);
  // The drain polls every 50 ms against a 5 s grace: at 4950 ms the deadline has not come, and
  // stubborn, ignoring SIGTERM, still runs.
  queue.advance(std::chrono::milliseconds(4950));
  EXPECT_FALSE(drained.record);
  EXPECT_FALSE(stubborn.ended());
  queue.advance(std::chrono::milliseconds(50));  // the deadline: SIGKILL
  // Reaping returns the status that shows SIGKILL ended it.
  const int status = stubborn.reap();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  queue.advance(std::chrono::milliseconds(50));
  EXPECT_FALSE(drained.record) << "its termination callback has not logged the end yet";
  lifecycle.processExited(stubborn.pid, SIGKILL);
  // Once process_exit is logged, the next poll finds every watched child settled and the drain
  // logs its record.
  queue.advance(std::chrono::milliseconds(50));
  ASSERT_TRUE(drained.record);
  EXPECT_EQ((*drained.record)["confirmed"], true);
  // The answered record is also the last line written.
  EXPECT_EQ(lines(dir / "native.jsonl").back(), *drained.record);
}

}  // namespace
}  // namespace velmira
