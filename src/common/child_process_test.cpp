#include "common/child_process.h"

#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <system_error>

#include "common/glib_queue.h"
#include "common/manual_queue.h"
#include "common/pipe_io.h"
#include "testing/pump.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

// The same tests on both main queues: virtual time with explicit polling, and GLib.
struct Loop {
  virtual ~Loop() = default;
  virtual MainQueue& queue() = 0;
  virtual bool until(const std::function<bool()>& done) = 0;
};

struct ManualLoop : Loop {
  ManualQueue q;
  MainQueue& queue() override { return q; }
  bool until(const std::function<bool()>& done) override { return testing::pumpUntil(q, done); }
};

struct GLibLoop : Loop {
  GMainContext* context = g_main_context_new();
  std::unique_ptr<GLibQueue> q = std::make_unique<GLibQueue>(context);
  ~GLibLoop() override {
    q.reset();
    g_main_context_unref(context);
  }
  MainQueue& queue() override { return *q; }
  bool until(const std::function<bool()>& done) override { return testing::pumpUntil(*q, done); }
};

class ChildProcessTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
  void SetUp() override {
    if (GetParam())
      loop = std::make_unique<GLibLoop>();
    else
      loop = std::make_unique<ManualLoop>();
  }
  MainQueue& queue() { return loop->queue(); }

  std::shared_ptr<ChildProcess> sh(const std::string& script, ChildOptions options = {}) {
    options.executable = "/bin/sh";
    options.arguments = {"-c", script};
    return ChildProcess::spawn(queue(), std::move(options),
                               [this](const ExitStatus& status) { exits.push_back(status); });
  }

  // Reads the child's output until its end.
  struct Output {
    std::string bytes;
    bool ended = false;
    std::unique_ptr<PipeReader> reader;
  };
  std::shared_ptr<Output> collect(ChildProcess& child) {
    auto out = std::make_shared<Output>();
    out->reader = std::make_unique<PipeReader>(
        queue(), child.takeOutput(), [o = out.get()](std::string_view c) { o->bytes += c; },
        [o = out.get()](int) { o->ended = true; });
    return out;
  }

  std::unique_ptr<Loop> loop;
  std::vector<ExitStatus> exits;
};

TEST_P(ChildProcessTest, RoundTripThroughPipesAndExitStatus) {
  auto child = sh("cat; exit 3");
  auto out = collect(*child);
  PipeWriter writer(queue(), child->takeInput());
  ASSERT_TRUE(writer.write("hello\n"));
  writer.closeWhenDrained();
  ASSERT_TRUE(loop->until([&] { return out->ended && !exits.empty(); }));
  EXPECT_EQ(out->bytes, "hello\n");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0], (ExitStatus{false, 3}));
  EXPECT_FALSE(child->running());
  EXPECT_EQ(child->exitStatus(), exits[0]);
  EXPECT_FALSE(child->takeInput());  // taken once
}

TEST_P(ChildProcessTest, EnvironmentExplicitOrInheritedAndWorkingFolder) {
  testing::TempDir dir;
  ChildOptions explicitEnv;
  explicitEnv.environment = std::map<std::string, std::string>{{"ONLY", "this one"}};
  explicitEnv.workingFolder = dir.path();
  auto a = sh("env; pwd", explicitEnv);
  auto outA = collect(*a);

  ::setenv("VELMIRA_CHILD_TEST", "inherited", 1);
  auto b = sh("echo \"$VELMIRA_CHILD_TEST\"; pwd");
  auto outB = collect(*b);
  ::unsetenv("VELMIRA_CHILD_TEST");

  ASSERT_TRUE(loop->until([&] { return outA->ended && outB->ended && exits.size() == 2; }));
  // dash adds PWD (and nothing else the test could rely on): the inherited variables are gone.
  EXPECT_NE(outA->bytes.find("ONLY=this one\n"), std::string::npos);
  EXPECT_EQ(outA->bytes.find("HOME="), std::string::npos);
  EXPECT_NE(outA->bytes.find(dir.path().string() + "\n"), std::string::npos);
  char cwd[4096];
  ASSERT_TRUE(::getcwd(cwd, sizeof cwd));
  EXPECT_EQ(outB->bytes, "inherited\n" + std::string(cwd) + "\n");
}

TEST_P(ChildProcessTest, LaunchFailuresThrowTheSystemError) {
  ChildOptions missing;
  missing.executable = "/nonexistent/program";
  try {
    ChildProcess::spawn(queue(), missing);
    FAIL() << "spawned a missing program";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
  ChildOptions badFolder;
  badFolder.executable = "/bin/true";
  badFolder.workingFolder = "/nonexistent/folder";
  EXPECT_THROW(ChildProcess::spawn(queue(), badFolder), std::system_error);
}

TEST_P(ChildProcessTest, OwnSessionChildLeadsASessionOnTheNullDevice) {
  testing::TempDir dir;
  const auto report = dir.path() / "report";
  ChildOptions detached;
  detached.ownSession = true;
  auto child = sh("in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); "
                  "read -r _ _ _ _ _ sid _ </proc/$$/stat; "
                  "printf '%s\\n' \"$sid\" \"$in\" \"$out\" >'" + report.string() + "'",
                  detached);
  EXPECT_FALSE(child->takeInput());
  EXPECT_FALSE(child->takeOutput());
  ASSERT_TRUE(loop->until([&] { return !exits.empty(); }));
  EXPECT_EQ(exits[0], (ExitStatus{false, 0}));
  EXPECT_EQ(testing::readFile(report), std::to_string(child->pid()) + "\n/dev/null\n/dev/null\n");
}

TEST_P(ChildProcessTest, ErrorOutputDiscardedOrDrained) {
  // Far more than a pipe holds: a child whose standard error is not read would block.
  const std::string script = "head -c 1000000 /dev/zero >&2; echo done";
  auto discarded = sh(script);
  auto outDiscarded = collect(*discarded);
  ChildOptions drain;
  drain.errorOutput = ErrorOutput::drain;
  auto drained = sh(script, drain);
  auto outDrained = collect(*drained);
  ASSERT_TRUE(loop->until([&] { return outDiscarded->ended && outDrained->ended; }));
  EXPECT_EQ(outDiscarded->bytes, "done\n");
  EXPECT_EQ(outDrained->bytes, "done\n");
}

TEST_P(ChildProcessTest, ChildIgnoringSigtermNeedsSigkill) {
  auto child = sh("trap '' TERM; echo ready; read x; echo alive; read y");
  auto out = collect(*child);
  PipeWriter input(queue(), child->takeInput());
  ASSERT_TRUE(loop->until([&] { return out->bytes == "ready\n"; }));
  EXPECT_TRUE(child->signal(SIGTERM));
  // It answers after the signal, so the signal did not end it.
  ASSERT_TRUE(input.write("x\n"));
  ASSERT_TRUE(loop->until([&] { return out->bytes == "ready\nalive\n"; }));
  EXPECT_TRUE(child->running());
  EXPECT_TRUE(child->signal(SIGKILL));
  ASSERT_TRUE(loop->until([&] { return !exits.empty(); }));
  EXPECT_EQ(exits[0], (ExitStatus{true, SIGKILL}));
}

TEST_P(ChildProcessTest, ReapedOnceAndNeverSignalledAfterwards) {
  auto first = sh("exit 7");
  ASSERT_TRUE(loop->until([&] { return !first->running(); }));
  EXPECT_FALSE(first->signal(SIGKILL));
  EXPECT_FALSE(first->signal(0));
  // Another child's whole life gives the first watch every chance to fire again.
  auto second = sh("exit 0");
  ASSERT_TRUE(loop->until([&] { return exits.size() == 2; }));
  EXPECT_EQ(exits[0], (ExitStatus{false, 7}));
  EXPECT_EQ(first->exitStatus(), (ExitStatus{false, 7}));
}

TEST_P(ChildProcessTest, DroppedHandleStillReapsWithoutHandler) {
  const pid_t pid = sh("exit 0")->pid();
  // Reaped: waitpid no longer finds a child of ours with that pid.
  ASSERT_TRUE(loop->until([&] {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 &&
           errno == ECHILD;
  }));
  EXPECT_TRUE(exits.empty());
}

TEST_P(ChildProcessTest, SiblingNeverHoldsAPipeEndOpen) {
  auto first = sh("cat");
  auto out = collect(*first);
  PipeWriter input(queue(), first->takeInput());
  // Started while the first child's pipes are open in this process.
  auto second = sh("read x");
  PipeWriter secondInput(queue(), second->takeInput());
  input.close();
  // The first child sees the end of its input although the second still runs.
  ASSERT_TRUE(loop->until([&] { return out->ended && !first->running(); }));
  EXPECT_TRUE(second->running());
  secondInput.close();
  ASSERT_TRUE(loop->until([&] { return !second->running(); }));
}

TEST_P(ChildProcessTest, LargeWriteToSlowReaderDoesNotBlock) {
  auto child = sh("read go; cat");
  auto out = collect(*child);
  PipeWriter input(queue(), child->takeInput());
  const std::string line = "go\n" + std::string(1 << 20, 'x') + "\n";
  // The pipe holds 64 KiB and nobody reads yet: the rest waits in the queue.
  ASSERT_TRUE(input.write(line));
  EXPECT_GT(input.queuedBytes(), 0u);
  input.closeWhenDrained();
  ASSERT_TRUE(loop->until([&] { return out->ended; }));
  EXPECT_EQ(out->bytes, line.substr(3));
  EXPECT_EQ(input.queuedBytes(), 0u);
  EXPECT_FALSE(input.isOpen());
}

TEST_P(ChildProcessTest, ChildExitingWhileAWriteIsQueuedFailsTheWriter) {
  // The child never reads its input; it exits when the test closes the FIFO it waits on.
  testing::TempDir dir;
  const auto fifo = dir / "go";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto child = sh("cat '" + fifo.string() + "' >/dev/null; exit 0");
  int failure = 0;
  PipeWriter input(queue(), child->takeInput(), [&](int error) { failure = error; });
  ASSERT_TRUE(input.write(std::string(4 << 20, 'y')));
  EXPECT_GT(input.queuedBytes(), 0u);
  UniqueFd go(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));  // waits for the child to open it
  ASSERT_TRUE(go);
  go.reset();
  ASSERT_TRUE(loop->until([&] { return failure != 0 && !exits.empty(); }));
  EXPECT_EQ(failure, EPIPE);
  EXPECT_FALSE(input.isOpen());
  EXPECT_EQ(input.queuedBytes(), 0u);
  // A write after the failure is refused at once.
  EXPECT_FALSE(input.write("more"));
}

TEST_P(ChildProcessTest, WriteToAReaderThatIsGoneFailsAtOnce) {
  auto child = sh("exec 0<&-; exit 0");
  UniqueFd fd = child->takeInput();
  ASSERT_TRUE(loop->until([&] { return !exits.empty(); }));
  PipeWriter input(queue(), std::move(fd),
                   [](int) { ADD_FAILURE() << "handler for a direct write"; });
  EXPECT_FALSE(input.write("x\n"));
  EXPECT_EQ(input.error(), EPIPE);
}

INSTANTIATE_TEST_SUITE_P(Queues, ChildProcessTest, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "GLib" : "Manual"; });

}  // namespace
}  // namespace velmira

namespace velmira {
namespace {

// Lines in, and what comes out, under both cap rules (cap 4).
TEST(LineBuffer, CapsCountedBeforeOrAfterSplitting) {
  struct Case {
    LineCap rule;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    LineBuffer::Result last;
  };
  const std::vector<Case> cases = {
      {LineCap::afterSplitting, {"ab\ncd", "\n"}, {"ab", "cd"}, LineBuffer::Result::ok},
      {LineCap::afterSplitting, {"abcd\n"}, {"abcd"}, LineBuffer::Result::ok},
      // Complete lines of a big chunk are handed out, then the long one fails.
      {LineCap::afterSplitting, {"ab\ncd\nabcde\nx\n"}, {"ab", "cd"}, LineBuffer::Result::overCap},
      {LineCap::afterSplitting, {"ab\nabcd"}, {"ab"}, LineBuffer::Result::ok},
      {LineCap::afterSplitting, {"ab\nabc", "de"}, {"ab"}, LineBuffer::Result::overCap},
      {LineCap::beforeSplitting, {"ab\n", "c\n"}, {"ab", "c"}, LineBuffer::Result::ok},
      // Complete lines count as long as they are in the buffer: nothing of the chunk comes out.
      {LineCap::beforeSplitting, {"ab\ncd\n"}, {}, LineBuffer::Result::overCap},
      {LineCap::beforeSplitting, {"a", "bcd"}, {}, LineBuffer::Result::ok},
      {LineCap::beforeSplitting, {"abcd", "\n"}, {}, LineBuffer::Result::overCap},
      {LineCap::afterSplitting, {"\n\n"}, {"", ""}, LineBuffer::Result::ok},
  };
  for (const auto& c : cases) {
    LineBuffer buffer(4, c.rule);
    std::vector<std::string> lines;
    LineBuffer::Result result = LineBuffer::Result::ok;
    for (const auto& chunk : c.chunks) {
      result = buffer.feed(chunk, [&](std::string_view l) {
        lines.emplace_back(l);
        return true;
      });
      if (result != LineBuffer::Result::ok) break;
    }
    EXPECT_EQ(lines, c.lines) << c.chunks.front();
    EXPECT_EQ(result, c.last) << c.chunks.front();
  }
}

TEST(LineBuffer, StoppedLineStaysAtTheFront) {
  LineBuffer buffer(100, LineCap::afterSplitting);
  std::vector<std::string> lines;
  auto result = buffer.feed("one\nbad\nthree\n", [&](std::string_view l) {
    if (l == "bad") return false;
    lines.emplace_back(l);
    return true;
  });
  EXPECT_EQ(result, LineBuffer::Result::stopped);
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
  EXPECT_EQ(buffer.pending(), "bad\nthree\n");
}

}  // namespace
}  // namespace velmira
