/*
 * Tests DesktopAI against a scripted companion linked into a temporary bundle tree. Each test
 * writes a scenario file that the companion reads at launch, drives calls through a ManualQueue
 * that is pumped until a condition holds, and checks what the companion recorded: its command line
 * first, then every line it read. DesktopAI is built lazily on first use, so a test can change
 * Info.json or the scenario before any launch. Resetting `ai_` stands for a new application run
 * over the same data folder and user defaults. Time-outs are reached by advancing the queue's
 * clock rather than by waiting.
 */
#include "companion_client/desktop_ai.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include "common/desktop_error.h"
#include "common/manual_queue.h"
#include "common/uuid.h"
#include "testing/platform/fakes.h"
#include "testing/pump.h"
#include "testing/task_outcome.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A bundle tree whose AI folder holds the scripted companion as velmira-ai-stdio.
class DesktopAITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(aiFolder());
    // Without VELMIRA_BUILD_DIR the scripted companion is looked for under the current folder.
    const char* build = std::getenv("VELMIRA_BUILD_DIR");
    fs::create_symlink(fs::path(build ? build : ".") / "testing" / "scripted-companion",
                       aiFolder() / "velmira-ai-stdio");
    testing::writeFile(aiFolder() / "velmira-creation-context", "");
    setDataFolder(dir.path() / "data");
  }
  fs::path contents() const { return dir.path() / "X.app" / "Contents"; }
  fs::path aiFolder() const { return contents() / "Resources" / "AI"; }
  fs::path dataFolder() const { return dataFolder_; }
  // The tests reset `ai_` after changing the data folder, so a fresh DesktopAI picks up the new
  // Info.json.
  void setDataFolder(const fs::path& folder) {
    dataFolder_ = folder;
    testing::writeFile(contents() / "Info.json",
                       json{{"VelmiraDataDirectory", folder.string()}}.dump());
  }
  void script(const json& scenario) {
    testing::writeFile(aiFolder() / "companion-scenario.json", scenario.dump());
  }
  // Built on first use, so nothing in SetUp launches or reads anything.
  DesktopAI& ai() {
    if (!ai_)
      ai_ = std::make_unique<DesktopAI>(queue, defaults, BundleInfoFile(contents()),
                                        contents() / "Resources");
    return *ai_;
  }
  // What the companion saw: its command line, then the lines it read.
  std::vector<json> records() const {
    std::vector<json> out;
    std::ifstream in(aiFolder() / "companion-record.jsonl");
    std::string line;
    while (std::getline(in, line)) {
      // With exceptions off, a partial or broken line parses to a discarded value, which is not an
      // object and is skipped.
      auto record = json::parse(line, nullptr, false);  // a line still being written is skipped
      if (record.is_object()) out.push_back(std::move(record));
    }
    return out;
  }
  // Each record's "line" is the raw request text exactly as sent, so it is parsed a second time.
  std::vector<json> requests() const {
    std::vector<json> out;
    for (const auto& r : records())
      if (r.contains("line")) out.push_back(json::parse(r["line"].get<std::string>()));
    return out;
  }

  // A started call and its outcome.
  using Outcome = testing::TaskOutcome<json>;
  std::shared_ptr<Outcome> start(const std::string& action, json payload = json::object()) {
    return testing::startTask(ai().call(action, std::move(payload)));
  }
  // The check names the action, so a call that never ends says which one hung.
  std::shared_ptr<Outcome> finished(const std::string& action, json payload = json::object()) {
    auto outcome = start(action, std::move(payload));
    EXPECT_TRUE(pump([&] { return outcome->done; })) << action;
    return outcome;
  }
  bool pump(const std::function<bool()>& done) { return testing::pumpUntil(queue, done); }
  // Stop runs as a task; true once it has returned, whether or not a companion was running.
  bool stopped() {
    bool done = false;
    spawn(ai().stop(), [&](std::exception_ptr) { done = true; });
    return pump([&] { return done; });
  }

  testing::TempDir dir;
  ManualQueue queue;
  testing::FakeUserDefaults defaults;
  std::unique_ptr<DesktopAI> ai_;
  fs::path dataFolder_;
};

// lstat reports a link's own mode rather than its target's; the mask keeps the permission, set-id
// and sticky bits.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(DesktopAITest, StatusLaunchesTheCompanionInFreshPrivateFolders) {
  auto status = finished("status");
  ASSERT_FALSE(status->error) << status->error->message();
  EXPECT_EQ(
      status->value,
      (json{{"phase", "connected"}, {"authenticated", true}, {"explicitlyDisconnected", false}}));

  // The first record is always the command line, written before the companion reads anything.
  const auto argv = records().front()["argv"];
  ASSERT_EQ(argv.size(), 9u);
  const fs::path ai = dataFolder() / "AI";
  const std::string nativeSession = argv[2];
  const std::string session = fs::path(nativeSession).filename();
  EXPECT_EQ(argv[0], (fs::canonical(aiFolder()) / "velmira-ai-stdio").string());
  EXPECT_EQ(argv[1], "--session-root");
  EXPECT_EQ(fs::path(nativeSession).parent_path(), ai / "native-sessions");
  EXPECT_EQ(session.rfind("session-", 0), 0u);
  EXPECT_EQ(argv[3], "--helper");
  EXPECT_EQ(argv[4], (fs::canonical(aiFolder()) / "velmira-creation-context").string());
  EXPECT_EQ(argv[5], "--account-home");
  EXPECT_EQ(argv[6], (ai / "account").string());
  EXPECT_EQ(argv[7], "--lifecycle-file");
  EXPECT_EQ(argv[8], (ai / "owner-sessions" / session / "native.jsonl").string());
  // Every folder from the data folder down to this launch's owner session is private to the user.
  for (const auto& folder : {dataFolder(), ai, ai / "native-sessions", ai / "owner-sessions",
                             ai / "owner-sessions" / session})
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  // The app only names the native session and account folders; creating them is left to the
  // companion.
  EXPECT_FALSE(fs::exists(nativeSession));  // the companion makes it
  EXPECT_FALSE(fs::exists(ai / "account"));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["action"], "status");
  EXPECT_EQ(sent[0]["payload"], json::object());
  // Every request carries exactly action, id and payload, and the id is a UUID.
  EXPECT_TRUE(isUuid(sent[0]["id"].get<std::string>()));
  EXPECT_EQ(sent[0].size(), 3u);
}

// Without a companion, an unknown action is refused and these three actions get the fixed
// disconnected answer, all without launching anything.
TEST_F(DesktopAITest, RefusalsAndAnswersWithoutACompanion) {
  auto bogus = finished("launch");
  ASSERT_TRUE(bogus->error);
  EXPECT_EQ(bogus->error->name(), ErrorName::NotAllowedError);
  for (const std::string action : {"generate", "cancel", "acknowledge"}) {
    auto answer = finished(action);
    ASSERT_FALSE(answer->error);
    EXPECT_EQ(answer->value, (json{{"phase", "disconnected"},
                                   {"authenticated", false},
                                   {"detail", "使用 AI 功能需要连接你自己的 ChatGPT 账号。"}}));
  }
  EXPECT_FALSE(fs::exists(aiFolder() / "companion-record.jsonl"));  // nothing launched
  EXPECT_EQ(ai().companionPid(), 0);
  bool running = true;
  // Checked without pumping: when no companion runs, the answer arrives synchronously.
  spawn<bool>(ai().hasRunningTask(), [&](auto r) { running = std::get<1>(r); });
  EXPECT_FALSE(running);
  EXPECT_TRUE(stopped());
}

// The companion's disconnect reply claims authenticated; the first connect reply is held back and
// the second is a plain one.
TEST_F(DesktopAITest, DisconnectFlagSurvivesAndOnlyTheLatestConnectClearsIt) {
  script({{"disconnect", {{"snapshot", {{"phase", "disconnected"}, {"authenticated", true}}}}},
          {"connect", json::array({{{"hold", true}}, json::object()})}});
  auto disconnect = finished("disconnect");
  ASSERT_FALSE(disconnect->error);
  EXPECT_EQ(disconnect->value.value()["explicitlyDisconnected"], true);
  EXPECT_EQ(disconnect->value.value()["authenticated"], false);  // whatever the companion said
  // The flag is written to the user defaults, which outlive this DesktopAI.
  EXPECT_EQ(defaults.values[std::string(DesktopAI::kDisconnectedKey)], true);

  // A new application: the flag is read from the defaults; nothing is asked.
  ASSERT_TRUE(stopped());
  // The defaults object is kept, so the next DesktopAI starts with the flag already set.
  ai_.reset();
  const auto sentBefore = requests().size();
  auto status = finished("status");
  EXPECT_EQ(status->value, (json{{"phase", "disconnected"},
                                 {"authenticated", false},
                                 {"explicitlyDisconnected", true},
                                 {"detail", "已断开 ChatGPT。项目资料仍保存在本机。"}}));
  // No request reached the companion: the status answer came from the flag alone.
  EXPECT_EQ(requests().size(), sentBefore);

  // connect (held by the companion), then disconnect: the connect's authenticated reply
  // finds a changed generation.
  auto connect = start("connect");
  ASSERT_TRUE(pump([&] { return requests().size() == sentBefore + 1; }));
  auto again = finished("disconnect");
  ASSERT_TRUE(pump([&] { return connect->done; }));
  EXPECT_EQ(connect->value.value()["explicitlyDisconnected"], true);
  EXPECT_EQ(connect->value.value()["authenticated"], false);
  EXPECT_EQ(defaults.values[std::string(DesktopAI::kDisconnectedKey)], true);

  // The scenario's second connect entry replies plainly, and because the generation is now current
  // it clears the flag.
  auto reconnect = finished("connect");
  EXPECT_EQ(reconnect->value.value()["explicitlyDisconnected"], false);
  EXPECT_EQ(reconnect->value.value()["authenticated"], true);
  EXPECT_EQ(defaults.values[std::string(DesktopAI::kDisconnectedKey)], false);
}

TEST_F(DesktopAITest, RequestSizeLimitAtItsBoundary) {
  // The first status launches the companion, so the request after it is the first one that can hit
  // the size limit.
  ASSERT_FALSE(finished("status")->error);
  // {"action":"generate","id":"<36>","payload":"<n>"}: 51 bytes and the text.
  const std::size_t frame =
      json{{"action", "generate"}, {"id", std::string(36, 'A')}, {"payload", ""}}.dump().size();
  // The payload is sized so the whole request is exactly the limit. Example: a 51-byte frame
  // leaves 1048524 bytes of text.
  auto fits = finished("generate", std::string(DesktopAI::kMaximumRequestBytes - frame, 'a'));
  EXPECT_FALSE(fits->error);
  auto over = finished("generate", std::string(DesktopAI::kMaximumRequestBytes - frame + 1, 'a'));
  ASSERT_TRUE(over->error);
  EXPECT_EQ(*over->error,
            DesktopError(ErrorName::QuotaExceededError, "The AI request is too large."));
  const auto sent = requests();
  // Only the status and the fitting request were sent; the oversized one was refused before it was
  // written.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["payload"].get<std::string>().size(), DesktopAI::kMaximumRequestBytes - frame);
}

// Replies get 10 s and disconnect 55 s; each bound is checked one second short of its time-out and
// then at it.
TEST_F(DesktopAITest, TimeOutsAndLateReplies) {
  script({{"status", json::array({{{"hold", true}}, json::object()})},
          {"disconnect", {{"noReply", true}}}});
  auto late = start("status");
  ASSERT_TRUE(pump([&] { return requests().size() == 1; }));
  queue.advance(9s);
  EXPECT_FALSE(late->done);
  // The ninth second alone did not end the call; the tenth did.
  queue.advance(1s);
  ASSERT_TRUE(late->done);
  EXPECT_EQ(*late->error, DesktopError(ErrorName::TimeoutError, "AI connection timed out."));
  // The late reply arrives with the next one and is dropped; the next is answered.
  auto next = finished("status");
  EXPECT_FALSE(next->error);

  auto disconnect = start("disconnect");
  ASSERT_TRUE(pump([&] { return requests().size() == 3; }));
  queue.advance(54s);
  EXPECT_FALSE(disconnect->done);
  queue.advance(1s);
  ASSERT_TRUE(disconnect->done);
  EXPECT_EQ(disconnect->error->name(), ErrorName::TimeoutError);

  // hasRunningTask answers true when the status request times out.
  script({{"status", {{"noReply", true}}}});
  ASSERT_TRUE(stopped());
  ASSERT_FALSE(finished("connect")->error);  // a fresh companion reading the new scenario
  std::optional<bool> running;
  spawn<bool>(ai().hasRunningTask(), [&](auto r) { running = std::get<1>(r); });
  // The record file keeps growing across launches: two statuses, the disconnect, the connect, and
  // now the status asked by hasRunningTask.
  ASSERT_TRUE(pump([&] { return requests().size() == 5; }));
  queue.advance(10s);
  EXPECT_EQ(running, true);
}

TEST_F(DesktopAITest, FailedRepliesAndRunningTask) {
  // The four replies in order: a failure with only a code, a failure with its own message, a
  // success whose snapshot is not an object, and a running snapshot.
  script({{"status",
           json::array({{{"reply", {{"ok", false}, {"code", "COMPANION_ACTION_REJECTED"}}}},
                        {{"reply", {{"ok", false}, {"message", "Candidate action rejected."}}}},
                        {{"reply", {{"ok", true}, {"snapshot", "not an object"}}}},
                        {{"snapshot", {{"phase", "running"}}}}})}});
  // A failure that carries only a code gets the default text; only a "message" reaches the caller.
  EXPECT_EQ(*finished("status")->error,
            DesktopError(ErrorName::OperationError, "AI connection failed."));
  EXPECT_EQ(*finished("status")->error,
            DesktopError(ErrorName::OperationError, "Candidate action rejected."));
  EXPECT_EQ(*finished("status")->error,
            DesktopError(ErrorName::OperationError, "AI connection failed."));
  bool running = false, done = false;
  spawn<bool>(ai().hasRunningTask(), [&](auto r) {
    running = std::get<1>(r);
    done = true;
  });
  ASSERT_TRUE(pump([&] { return done; }));
  EXPECT_TRUE(running);
}

// Output the client cannot frame ends the companion's input; the companion then exits and
// every waiting call fails with "AI process closed.".
TEST_F(DesktopAITest, BadOutputEndsInputAndWaitersFailWhenTheCompanionExits) {
  // The steps cover a line that is not JSON, a line without an id, a line one byte over the reply
  // cap, and more than the cap with no newline at all.
  struct Case {
    const char* name;
    json step;
  };
  const std::vector<Case> cases = {
      {"not JSON", {{"raw", "hello\n"}}},
      {"no id", {{"raw", "{\"ok\":true}\n"}}},
      {"line over the cap", {{"padTo", DesktopAI::kMaximumReplyBytes + 1}}},
      {"unframed over the cap", {{"fill", DesktopAI::kMaximumReplyBytes + 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new companion and an empty record, so the request counts start at
    // zero again.
    ai_.reset();
    fs::remove(aiFolder() / "companion-record.jsonl");
    script({{"status", json::array({json::object(), {{"noReply", true}}})}, {"generate", c.step}});
    ASSERT_FALSE(finished("status")->error);
    // The scenario's second status entry never replies, so this call can only end when the
    // companion's end fails it.
    auto waiting = start("status");  // answered by nobody
    ASSERT_TRUE(pump([&] { return requests().size() == 2; }));
    auto bad = start("generate");
    ASSERT_TRUE(pump([&] { return bad->done; }));
    EXPECT_EQ(*bad->error, DesktopError(ErrorName::OperationError, "AI process closed."));
    ASSERT_TRUE(waiting->done);
    EXPECT_EQ(*waiting->error, DesktopError(ErrorName::OperationError, "AI process closed."));
    // The pid drops to 0 only after the companion has actually exited, not just once its input is
    // closed.
    EXPECT_EQ(ai().companionPid(), 0);
  }
}

TEST_F(DesktopAITest, ReplyAtTheCapIsRead) {
  // A reply of exactly the cap is accepted; one byte more ends the link in the case above, so the
  // limit is inclusive.
  script({{"status", {{"padTo", DesktopAI::kMaximumReplyBytes}}}});
  auto status = finished("status");
  ASSERT_FALSE(status->error);
  EXPECT_EQ(status->value.value()["phase"], "connected");
}

TEST_F(DesktopAITest, CompanionExitFailsEveryWaiterAndTheNextStatusStartsAnew) {
  script(
      {{"status", json::array({json::object(), {{"noReply", true}}})}, {"cancel", {{"exit", 3}}}});
  ASSERT_FALSE(finished("status")->error);
  const pid_t first = ai().companionPid();
  auto waiting = start("status");
  auto cancel = start("cancel");
  ASSERT_TRUE(pump([&] { return waiting->done && cancel->done; }));
  EXPECT_EQ(*waiting->error, DesktopError(ErrorName::OperationError, "AI process closed."));
  EXPECT_EQ(*cancel->error, DesktopError(ErrorName::OperationError, "AI process closed."));
  EXPECT_EQ(ai().companionPid(), 0);
  // After an exit the next call launches a new companion, which gets a different pid.
  auto fresh = finished("status");
  EXPECT_FALSE(fresh->error);
  EXPECT_NE(ai().companionPid(), first);
}

// Both stops wait on the same companion and both return once it has exited.
TEST_F(DesktopAITest, TwoStoppersReturnTogether) {
  ASSERT_FALSE(finished("status")->error);
  int returned = 0;
  spawn(ai().stop(), [&](std::exception_ptr) { ++returned; });
  spawn(ai().stop(), [&](std::exception_ptr) { ++returned; });
  ASSERT_TRUE(pump([&] { return returned == 2; }));
  EXPECT_EQ(ai().companionPid(), 0);
}

// The quit asks for status, then stops: the companion's 1 MiB reply leaves after its input
// has ended, and is read and dropped so that the companion can finish and exit.
TEST_F(DesktopAITest, QuitDoesNotHangOnAPendingLargeReply) {
  // The second status reply waits for the end of input and is then padded to 1 MiB.
  script({{"status", json::array({json::object(), {{"waitForEof", true}, {"padTo", 1 << 20}}})}});
  ASSERT_FALSE(finished("status")->error);
  auto pending = start("status");
  ASSERT_TRUE(pump([&] { return requests().size() == 2; }));
  ASSERT_TRUE(stopped());
  EXPECT_TRUE(pending->done);
  // The reply sent after the stop is read but not delivered; the waiting call fails like any other
  // when the companion ends.
  EXPECT_EQ(*pending->error, DesktopError(ErrorName::OperationError, "AI process closed."));
}

TEST_F(DesktopAITest, DataFolderRules) {
  // A missing parent is not made: the call fails and nothing is launched.
  setDataFolder(dir.path() / "missing" / "data");
  EXPECT_TRUE(finished("status")->error);
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
  EXPECT_FALSE(fs::exists(aiFolder() / "companion-record.jsonl"));

  // A parent reached through a link is resolved once; a link at the data folder is refused.
  fs::create_directories(dir.path() / "var" / "home");
  fs::create_directory_symlink(dir.path() / "var" / "home", dir.path() / "home");
  setDataFolder(dir.path() / "home" / "data");
  ai_.reset();
  auto through = finished("status");
  EXPECT_FALSE(through->error) << through->error->message();
  // The folders are made at the link's target, and that is where their private mode is checked.
  EXPECT_EQ(modeOf(dir.path() / "var" / "home" / "data" / "AI"), 0700u);
  ASSERT_TRUE(stopped());

  // Here the data folder itself is the link, even though it points at a folder that was already
  // accepted above.
  fs::create_directory_symlink(dir.path() / "var" / "home" / "data", dir.path() / "linked");
  setDataFolder(dir.path() / "linked");
  ai_.reset();
  auto linked = finished("status");
  ASSERT_TRUE(linked->error);
  EXPECT_EQ(*linked->error, DesktopError());
  // The page's answer is the default one; the rule's own reason stays in the error's detail.
  EXPECT_TRUE(linked->error->detail().starts_with("companion folder is not private: "))
      << linked->error->detail();
  EXPECT_NE(linked->error->detail().find((dir.path() / "linked").string()), std::string::npos)
      << linked->error->detail();
}

// A request that waited in the queue when the companion stopped reading never reaches it:
// its call fails at once with the default error, not later with the companion's end or a
// time-out.
TEST_F(DesktopAITest, AQueuedWriteThatFailsLaterFailsItsCallAtOnce) {
  // The companion closes its input 400 ms after its first reply.
  script({{"status", {{"closeInputAfterMs", 400}}}});
  ASSERT_FALSE(finished("status")->error);
  // Half a MiB, so the write can still be queued when the companion stops reading.
  auto queued = start("generate", std::string(512 * 1024, 'g'));
  // Either outcome ends the pump, so a call that waited for the companion's exit would be caught
  // by the next assertion instead of hanging.
  ASSERT_TRUE(pump([&] { return queued->done || ai().companionPid() == 0; }));
  ASSERT_TRUE(queued->done);
  ASSERT_TRUE(queued->error);
  EXPECT_EQ(*queued->error, DesktopError());
  EXPECT_EQ(queued->error->detail(), "companion input closed before the request was sent: " +
                                         std::generic_category().message(EPIPE));
  EXPECT_NE(ai().companionPid(), 0);  // failed before the companion's end
  ASSERT_TRUE(stopped());
}

// A companion that dies before it logs anything (a refused start-up) leaves no owner session
// folder behind; one that ran keeps its folder with its log.
TEST_F(DesktopAITest, ACompanionThatNeverStartedLeavesNoSessionFolder) {
  // The companion exits with status 2 as soon as it reads the status request, before writing
  // anything.
  script({{"status", {{"exit", 2}}}});
  const auto owners = dataFolder() / "AI" / "owner-sessions";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto status = finished("status");
    ASSERT_TRUE(status->error);
    EXPECT_EQ(*status->error, DesktopError(ErrorName::OperationError, "AI process closed."));
    // The owner session folder made for each failed launch is removed again, so none piles up
    // across attempts.
    EXPECT_TRUE(fs::is_empty(owners)) << attempt;
  }

  script(json::object());
  ASSERT_FALSE(finished("status")->error);
  // The failed attempts left no folder, so the first entry is this launch's session.
  const auto session = fs::directory_iterator(owners)->path();
  // Stands for the companion's lifecycle log, which decides whether the folder is kept.
  testing::writeFile(session / "native.jsonl", "{}\n");
  ASSERT_TRUE(stopped());
  EXPECT_TRUE(fs::exists(session / "native.jsonl"));
}

// A relative home would name another folder in every working folder: refused with one clear
// message, and nothing is made.
TEST_F(DesktopAITest, ARelativeHomeIsRefusedBeforeAnythingIsMade) {
  // Without a data folder in Info.json, the default location is derived from the environment.
  testing::writeFile(contents() / "Info.json", json::object().dump());
  const auto cwd = fs::current_path();
  // A relative home would resolve inside the temporary folder, so anything made by mistake shows
  // up at the path checked below.
  fs::current_path(dir.path());
  const char* oldHome = std::getenv("HOME");
  const std::optional<std::string> home =
      oldHome ? std::optional<std::string>(oldHome) : std::nullopt;
  const char* oldXdg = std::getenv("XDG_DATA_HOME");
  const std::optional<std::string> xdg = oldXdg ? std::optional<std::string>(oldXdg) : std::nullopt;
  ::setenv("HOME", "relative-home", 1);
  ::unsetenv("XDG_DATA_HOME");
  auto status = finished("status");
  // The environment and working folder are restored before any assertion, so a failed ASSERT
  // cannot leave them changed for later tests.
  if (home) ::setenv("HOME", home->c_str(), 1);
  if (xdg) ::setenv("XDG_DATA_HOME", xdg->c_str(), 1);
  fs::current_path(cwd);

  ASSERT_TRUE(status->error);
  EXPECT_EQ(*status->error, DesktopError(ErrorName::OperationError, kRelativeDataFolder));
  EXPECT_FALSE(fs::exists(dir.path() / "relative-home"));
  EXPECT_FALSE(fs::exists(aiFolder() / "companion-record.jsonl"));
}

}  // namespace
}  // namespace velmira
