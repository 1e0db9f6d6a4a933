/*
 * Tests DesktopProjects and registerCodexPlugin in two ways: against a fake app-server that
 * follows a JSON scenario, and against the real Codex CLI. In FakeServerTest each case writes a
 * scenario into the test's Codex home and makes a fresh client that spawns the fake. It then
 * starts a task and pumps the shared ManualQueue until the task is done. The fake logs its starts,
 * received messages and end of input to a record file, which the tests read back. Timeouts are
 * reached by advancing the manual queue's clock rather than by waiting. RealCliTest does the same
 * against the installed CLI, is skipped when the CLI is absent, and allows far longer timeouts.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>

#include "agent/agent_installation.h"
#include "agent/codex_plugin_registration.h"
#include "codex/desktop_projects.h"
#include "common/child_process.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/manual_queue.h"
#include "common/pipe_io.h"
#include "common/sha256.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "testing/codex_peers.h"
#include "testing/pump.h"
#include "testing/task_outcome.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A task's result holder as the test helpers fill it: done, value and a describe() string such as
// "ok" or "Kind/CODE".
template <typename T>
using Outcome = testing::TaskOutcome<T>;
using testing::startTask;

// Members are built in declaration order, so dir exists before home is derived from it, and queue
// is shared by every client the fixture makes.
class FakeServerTest : public ::testing::Test {
 protected:
  // home sits under the resolved temp path and is created up front, so scenarios can be written
  // into it and its string form can be compared with the CODEX_HOME the fake records.
  FakeServerTest() : home(fs::canonical(dir.path()) / "home") { fs::create_directories(home); }

  // Each call gives a new client with its own request ids and child; the working directory set
  // here is what the handshake test expects as the fake's cwd.
  std::unique_ptr<DesktopProjects> client() {
    return std::make_unique<DesktopProjects>(
        queue, [] { return testing::fakeAppServerPath(); },
        DesktopProjectsOptions{.workingDirectory = dir.path()});
  }
  // Returns the path of the record file the fake will append to.
  fs::path script(const json& scenario) { return testing::writeFakeScenario(home, scenario); }
  template <typename T>
  void finish(const std::shared_ptr<Outcome<T>>& outcome) {
    // An ASSERT in a helper returns only from the helper, so the calling test goes on even when
    // the task never finished.
    ASSERT_TRUE(testing::pumpUntil(queue, [&] { return outcome->done; }));
  }
  // One complete listing run against a new fake, reduced to its describe() string.
  std::string listing(const json& scenario) {
    script(scenario);
    auto projects = client();
    auto outcome = startTask(projects->list(std::nullopt, home.string()));
    finish(outcome);
    return outcome->describe();
  }

  testing::TempDir dir;
  fs::path home;
  ManualQueue queue;
};

// Two starts are expected: one for the listing, and one for plugin registration, which adds "-c
// features.plugins=false"; registration fails here because only an empty config/read result is
// scripted.
TEST_F(FakeServerTest, CommandLineEnvironmentAndHandshake) {
  const auto record = script({{"methods",
                               {{"project/list", {{"result", {{"data", json::array()}}}}},
                                {"config/read", {{"result", json::object()}}}}}});
  auto projects = client();
  auto listed = startTask(projects->list(std::nullopt, home.string()));
  finish(listed);
  EXPECT_EQ(listed->describe(), "ok");
  auto plugin = startTask(registerCodexPlugin(*projects, "/m", home.string()));
  finish(plugin);
  EXPECT_EQ(plugin->describe(), "OperationError/Velmira could not complete the operation.");

  std::vector<json> starts;
  for (const auto& r : testing::readFakeRecords(record)) {
    if (r["event"] == "start") starts.push_back(r);
  }
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0]["argv"],
            (json{testing::fakeAppServerPath().string(), "app-server", "--stdio"}));
  EXPECT_EQ(starts[1]["argv"], (json{testing::fakeAppServerPath().string(), "-c",
                                     "features.plugins=false", "app-server", "--stdio"}));
  EXPECT_EQ(starts[0]["env"]["CODEX_HOME"], home.string());
  EXPECT_EQ(starts[0]["cwd"], dir.path().string());

  // The two children's messages follow each other in one record: initialize(1), initialized,
  // project/list(2), then initialize(3), initialized, config/read(4), so the fifth config/read
  // message is at index 5 with id 4.
  const auto messages = testing::receivedMessages(record);
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages[0],
            (json{{"id", 1},
                  {"method", "initialize"},
                  {"params",
                   {{"clientInfo", {{"name", "velmira_projects"}, {"version", "0.1.0"}}},
                    {"capabilities", {{"experimentalApi", true}}}}}}));
  EXPECT_EQ(messages[1], (json{{"method", "initialized"}}));
  EXPECT_EQ(messages[2],
            (json{{"id", 2}, {"method", "project/list"}, {"params", {{"limit", 100}}}}));
  // Ids keep counting across operations of one object.
  EXPECT_EQ(messages[3]["id"], 3);
  EXPECT_EQ(messages[5],
            (json{{"id", 4}, {"method", "config/read"}, {"params", {{"includeLayers", false}}}}));
  // No message sent to either child carries a "jsonrpc" member.
  for (const auto& m : messages) EXPECT_FALSE(m.contains("jsonrpc"));
}

// Each case scripts one project/list reply, or a disturbance before it, and checks which error
// kind and code the listing reports.
TEST_F(FakeServerTest, ReplyMapping) {
  const json notification = {{"method", "remoteControl/status/changed"},
                             {"params", json::object()}};
  // "before" actions run ahead of the reply, and "noReply" makes the fake send none, so the
  // outcome depends only on the disturbance.
  struct Case {
    const char* what;
    json reply;
    std::string expected;
  } cases[] = {
      {"result", {{"result", {{"data", json::array()}}}}, "ok"},
      {"method not found",
       {{"error", {{"code", -32601}, {"message", "no"}}}},
       "NotSupportedError/CODEX_PROJECTS_UNSUPPORTED"},
      {"unknown variant (the real server)",
       {{"error", {{"code", -32600}, {"message", "no"}}}},
       "NotSupportedError/PROJECT_SYNC_FAILED"},
      {"null result", {{"result", nullptr}}, "NotSupportedError/PROJECT_SYNC_FAILED"},
      {"notification and a reply to another id first",
       {{"before",
         {{{"send", notification}}, {{"send", {{"id", 77}, {"result", json::object()}}}}}},
        {"result", {{"data", json::array()}}}},
       "ok"},
      {"a line that is no object",
       {{"before", {{{"raw", "[1]\n"}}}}, {"noReply", true}},
       "OperationError/PROJECT_SYNC_FAILED"},
      {"the child exits", {{"before", {{{"exit", 3}}}}}, "OperationError/PROJECT_SYNC_FAILED"},
      {"end of output",
       {{"before", {{{"closeOutput", true}}}}, {"noReply", true}},
       "OperationError/PROJECT_SYNC_FAILED"},
      {"4 MiB + 1 unconsumed",
       {{"before", {{{"fill", 4'194'305}}}}, {"noReply", true}},
       "OperationError/PROJECT_SYNC_FAILED"},
      {"4 MiB - 1 in one line",
       {{"before", {{{"fill", 4'194'303}}, {{"raw", "\n"}}}}, {"noReply", true}},
       "OperationError/PROJECT_SYNC_FAILED"},  // no JSON, but not over the cap
  };
  // listing() starts a fresh client and fake per case, so one case's failure cannot leave a child
  // running into the next.
  for (const auto& c : cases) {
    EXPECT_EQ(listing({{"methods", {{"project/list", c.reply}}}}), c.expected) << c.what;
  }
}

// The first listing stays pending because its reply is never sent; requestID() reaching 2 shows
// initialize (1) and project/list (2) have been sent.
TEST_F(FakeServerTest, TimeOutBusyAndNotInstalled) {
  script({{"methods", {{"project/list", {{"noReply", true}}}}}});
  auto projects = client();
  auto first = startTask(projects->list(std::nullopt, home.string()));
  ASSERT_TRUE(testing::pumpUntil(queue, [&] { return projects->requestID() == 2; }));
  // A second listing on the same object while one is running is refused at once as busy and does
  // not disturb the first.
  auto second = startTask(projects->list(std::nullopt, home.string()));
  queue.runUntilIdle();
  EXPECT_EQ(second->describe(), "InvalidStateError/PROJECT_SYNC_BUSY");
  EXPECT_FALSE(first->done);
  // Advancing the manual clock 15 s makes the pending request time out, after which the object
  // reports no running child.
  queue.advance(15s);
  finish(first);
  EXPECT_EQ(first->describe(), "OperationError/PROJECT_SYNC_FAILED");
  EXPECT_FALSE(projects->running());

  // When the path callback finds no executable, listing fails as not installed without spawning
  // anything.
  DesktopProjects none(queue, [] { return std::nullopt; });
  auto missing = startTask(none.list(std::nullopt, std::nullopt));
  queue.runUntilIdle();
  EXPECT_EQ(missing->describe(), "NotFoundError/CODEX_NOT_INSTALLED");
}

// The fake ignores end of input and never answers, so stopping has to both cancel the pending
// listing and end the child by some means other than closing its input.
TEST_F(FakeServerTest, StopCancelsAndTerminatesAChildThatIgnoresEndOfInput) {
  const auto record =
      script({{"ignoreEof", true}, {"methods", {{"project/list", {{"noReply", true}}}}}});
  auto projects = client();
  auto outcome = startTask(projects->list(std::nullopt, home.string()));
  ASSERT_TRUE(testing::pumpUntil(queue, [&] { return projects->requestID() == 2; }));
  projects->stop();
  queue.runUntilIdle();
  EXPECT_EQ(outcome->describe(), "AbortError/PROJECT_SYNC_CANCELLED");
  pid_t pid = 0;
  // The last start record gives the fake's pid, used to probe whether it still runs.
  for (const auto& r : testing::readFakeRecords(record)) {
    if (r["event"] == "start") pid = r["pid"].get<pid_t>();
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(testing::pumpUntil(queue, [&] {
    for (const auto& r : testing::readFakeRecords(record)) {
      if (r["event"] == "eof") return true;
    }
    return false;
  }));
  EXPECT_EQ(::kill(pid, 0), 0);  // still running after its input closed
  // Advancing 2 s on the manual clock lets stop go past closing the input, and the fake must then
  // disappear.
  queue.advance(2s);
  EXPECT_TRUE(testing::pumpUntil(queue, [&] { return ::kill(pid, 0) != 0; }));
  // A new operation may start at once.
  auto again = startTask(projects->list(std::nullopt, home.string()));
  queue.runUntilIdle();
  EXPECT_FALSE(again->done);
  // Stops the second listing so its child does not outlive the fixture's folder.
  projects->stop();
  queue.runUntilIdle();
}

// A fake that waits for its kill ends by itself once its test can no longer send one: when the
// test's folder is removed, and when the process that started it is gone.
TEST_F(FakeServerTest, AHangingFakeEndsWithItsTest) {
  // pidfd_open fails when the pid no longer exists; otherwise the pidfd becomes readable when the
  // process ends, which is awaited for up to 30 s.
  const auto exits = [](pid_t pid) {
    const UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!process) return true;  // already gone
    pollfd ended{process.get(), POLLIN, 0};
    return ::poll(&ended, 1, 30000) == 1;
  };
  // Polls the record every millisecond for up to about 30 s until the fake logs its start; 0 means
  // it never did.
  const auto startedPid = [](const fs::path& record) -> pid_t {
    for (int i = 0; i < 30000; ++i) {
      for (const auto& r : testing::readFakeRecords(record))
        if (r["event"] == "start") return r["pid"].get<pid_t>();
      ::usleep(1000);
    }
    return 0;
  };
  // A fake that ignores SIGTERM and hangs as soon as it starts, so only its own checks can end it.
  const json hanging = {{"ignoreSigterm", true}, {"onStart", {{{"hang", true}}}}};

  // Its test's folder removed while the test still runs.
  {
    // Held in a unique_ptr so the folder can be removed while the child is still running.
    auto folder = std::make_unique<testing::TempDir>();
    const fs::path record = testing::writeFakeScenario(folder->path(), hanging);
    ChildOptions options;
    options.executable = testing::fakeAppServerPath();
    options.environment = {{"CODEX_HOME", folder->path().string()}};
    auto child = ChildProcess::spawn(queue, options);
    ASSERT_GT(startedPid(record), 0);
    folder.reset();
    EXPECT_TRUE(testing::pumpUntil(queue, [&] { return !child->running(); }));
    // Forces the child down if it outlived the wait, so a failure here does not leak a hung
    // process.
    if (child->running()) child->signal(SIGKILL);
  }

  // Its parent gone (a companion killed outright); the folder stays.
  const fs::path record = testing::writeFakeScenario(home / "orphan", hanging);
  ChildOptions options;
  options.executable = "/bin/sh";
  // The shell ends at the end of its input, once the fake has started under it.
  options.arguments = {"-c", "\"$0\" & read line", testing::fakeAppServerPath().string()};
  options.environment = {{"CODEX_HOME", (home / "orphan").string()}};
  auto shell = ChildProcess::spawn(queue, options);
  // Taking the shell's input keeps its read blocked; resetting the descriptor closes it, the shell
  // exits, and the fake is left without its parent.
  UniqueFd shellInput = shell->takeInput();
  const pid_t orphan = startedPid(record);
  ASSERT_GT(orphan, 0);
  shellInput.reset();
  EXPECT_TRUE(testing::pumpUntil(queue, [&] { return !shell->running(); }));
  EXPECT_TRUE(exits(orphan));
  // Kills the orphan only if it did not end by itself within the wait.
  if (!exits(orphan)) ::kill(orphan, SIGKILL);
}

TEST_F(FakeServerTest, ListingPagesAndRules) {
  // Builds one scripted reply of count projects; "%012d" pads the index into the UUID's last
  // group, so i = 5 gives "019b0000-0000-7000-8000-000000000005", 36 characters plus the
  // terminator that fills id[37].
  auto page = [](int from, int count, json cursor) {
    json data = json::array();
    char id[37];
    for (int i = from; i < from + count; ++i) {
      std::snprintf(id, sizeof id, "019b0000-0000-7000-8000-%012d", i);
      data.push_back({{"id", id}, {"name", "P" + std::to_string(i)}});
    }
    json result = {{"data", data}};
    if (!cursor.is_null()) result["nextCursor"] = cursor;
    return json{{"result", result}};
  };
  // 200 projects over two pages list fine, while 201 over three pages are refused as a data error.
  EXPECT_EQ(
      listing({{"methods", {{"project/list", {page(0, 100, "a"), page(100, 100, nullptr)}}}}}),
      "ok");
  EXPECT_EQ(
      listing(
          {{"methods",
            {{"project/list", {page(0, 100, "a"), page(100, 100, "b"), page(200, 1, nullptr)}}}}}),
      "DataError/PROJECT_SYNC_FAILED");
  // A page whose next cursor repeats the previous one is refused rather than followed again.
  EXPECT_EQ(listing({{"methods", {{"project/list", {page(0, 1, "a"), page(1, 1, "a")}}}}}),
            "DataError/PROJECT_SYNC_FAILED");

  // Folder keys only for a unique existing local folder.
  fs::create_directories(dir / "w");
  // Canonical form, so the expected folder key matches what the client derives from the resolved
  // root.
  const std::string w = fs::canonical(dir / "w").string();
  // Project a has a root that names the existing folder with a trailing "/.", project b only a
  // relative path; only a should get a folder key.
  script({{"methods",
           {{"project/list",
             {{"result",
               {{"data",
                 {{{"id", "019b0000-0000-7000-8000-000000000001"},
                   {"name", "a"},
                   {"roots", {{{"path", w + "/."}}}}},
                  {{"id", "019b0000-0000-7000-8000-000000000002"},
                   {"name", "b"},
                   {"roots", {{{"path", "rel"}}}}}}}}}}}}}});
  auto projects = client();
  auto outcome = startTask(projects->list(std::nullopt, home.string()));
  finish(outcome);
  ASSERT_TRUE(outcome->value);
  EXPECT_EQ((*outcome->value)[0]["folderKey"], folderKey(w));
  EXPECT_FALSE((*outcome->value)[1].contains("folderKey"));
  // The listing also fills the roots index, which maps the folder to the project's id with a
  // "host-" prefix.
  EXPECT_EQ(projects->roots().matchedProjectID("x", w),
            "host-019b0000-0000-7000-8000-000000000001");
}

TEST_F(FakeServerTest, PluginRegistrationReplies) {
  const std::string market = "/agent/marketplace";
  // The configuration that a successful registration is expected to leave: the marketplace
  // pointing at market and the plugin enabled as a boolean.
  const json registered = {
      {"config",
       {{"marketplaces", {{"velmira-desktop-local", {{"source", market}}}}},
        {"plugins", {{"velmira-desktop@velmira-desktop-local", {{"enabled", true}}}}}}}};
  struct Case {
    const char* what;
    // first and second answer the config/read calls before and after installing; install answers
    // plugin/install.
    json first, install, second;
    std::string expected;
  } cases[] = {
      {"fresh configuration",
       {{"config", json::object()}},
       {{"appsNeedingAuth", json::array()}},
       registered,
       "ok"},
      {"registered elsewhere",
       {{"config", {{"marketplaces", {{"velmira-desktop-local", {{"source", "/other"}}}}}}}},
       {{"appsNeedingAuth", json::array()}},
       registered,
       "InvalidStateError/AGENT_CONNECTION_FAILED"},
      {"apps need authorising",
       {{"config", json::object()}},
       {{"appsNeedingAuth", {"x"}}},
       registered,
       "NotAllowedError/AGENT_CONNECTION_FAILED"},
      {"no list of apps",
       {{"config", json::object()}},
       json::object(),
       registered,
       "NotAllowedError/AGENT_CONNECTION_FAILED"},
      {"enabled as text",
       {{"config", json::object()}},
       {{"appsNeedingAuth", json::array()}},
       {{"config",
         {{"plugins", {{"velmira-desktop@velmira-desktop-local", {{"enabled", "true"}}}}},
          {"marketplaces", {{"velmira-desktop-local", {{"source", market}}}}}}}},
       "OperationError/AGENT_CONNECTION_FAILED"},
  };
  // All cases share one home, so the record is removed after writing each scenario and every case
  // reads only its own messages.
  for (const auto& c : cases) {
    const auto record = script({{"methods",
                                 {{"config/read", {{{"result", c.first}}, {{"result", c.second}}}},
                                  {"config/value/write", {{"result", json::object()}}},
                                  {"plugin/install", {{"result", c.install}}}}}});
    fs::remove(record);
    auto projects = client();
    auto outcome = startTask(registerCodexPlugin(*projects, market, home.string()));
    finish(outcome);
    EXPECT_EQ(outcome->describe(), c.expected) << c.what;
    bool wrote = false;
    for (const auto& m : testing::receivedMessages(record)) {
      if (m.value("method", "") == "config/value/write") {
        wrote = true;
        EXPECT_EQ(m["params"], (json{{"keyPath", "marketplaces.velmira-desktop-local"},
                                     {"mergeStrategy", "upsert"},
                                     {"value", {{"source_type", "local"}, {"source", market}}}}));
      }
      // Installation names the plugin and the marketplace manifest under market.
      if (m.value("method", "") == "plugin/install") {
        EXPECT_EQ(m["params"],
                  (json{{"pluginName", "velmira-desktop"},
                        {"marketplacePath", market + "/.agents/plugins/marketplace.json"}}));
      }
    }
    // The marketplace is written in every case except the one where it is already registered at
    // another source; that refusal comes before any write.
    EXPECT_EQ(wrote, std::string(c.what) != "registered elsewhere") << c.what;
  }
}

// The real Codex CLI.
class RealCliTest : public ::testing::Test {
 protected:
  // Without the CLI the test is reported as a missing peer; the Codex home is made private to the
  // test user with mode 0700.
  void SetUp() override {
    cli = testing::codexCliPath();
    if (!cli) VELMIRA_MISSING_PEER() << testing::codexCliMissing();
    base = fs::canonical(dir.path());
    home = base / "codex-home";
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
  }
  std::unique_ptr<DesktopProjects> client() {
    // The real CLI answers "initialize" only after up to 12 s on a busy machine.
    return std::make_unique<DesktopProjects>(
        queue, [this] { return *cli; }, DesktopProjectsOptions{.requestTimeout = 90s});
  }
  template <typename T>
  void finish(const std::shared_ptr<Outcome<T>>& outcome) {
    // The real CLI is allowed up to 180 s per operation.
    ASSERT_TRUE(testing::pumpUntil(
        queue, [&] { return outcome->done; }, 180s));
  }

  testing::TempDir dir;
  std::optional<fs::path> cli;
  fs::path base, home;
  ManualQueue queue;
};

// Requests go to a separately spawned app-server in one batch, so the 120 projects exist before
// the client under test lists them.
TEST_F(RealCliTest, ProjectsCreatedAreListedAcrossPages) {
  // Make 120 projects with "project/create" on one app-server of the test's own.
  ChildOptions options;
  options.executable = *cli;
  options.arguments = {"app-server", "--stdio"};
  // A minimal environment keeps the CLI to the test's own home and configuration.
  options.environment = std::map<std::string, std::string>{
      {"CODEX_HOME", home.string()}, {"HOME", base.string()}, {"PATH", "/usr/bin:/bin"}};
  auto child = ChildProcess::spawn(queue, options);
  PipeWriter input(queue, child->takeInput());
  int replies = 0;
  std::string failure;
  // Each output chunk is split into lines, with a 16 MiB cap per line; only replies, which carry
  // an id, are counted.
  LineBuffer lines(1 << 24, LineCap::afterSplitting);
  PipeReader output(queue, child->takeOutput(), [&](std::string_view chunk) {
    lines.feed(chunk, [&](std::string_view line) {
      const auto message = parseJsonObject(line);
      if (message && message->contains("id")) {
        ++replies;
        if (message->contains("error")) failure = message->dump();
      }
      return true;
    });
  });
  // initialize takes id 0 and the creates take ids 1 to 120, so 121 replies mean every request was
  // answered.
  std::string batch = json{{"id", 0},
                           {"method", "initialize"},
                           {"params",
                            {{"clientInfo", {{"name", "t"}, {"version", "1"}}},
                             {"capabilities", {{"experimentalApi", true}}}}}}
                          .dump() +
                      "\n";
  batch += json{{"method", "initialized"}}.dump() + "\n";
  for (int i = 1; i <= 120; ++i) {
    fs::create_directories(base / ("p" + std::to_string(i)));
    batch += json{{"id", i},
                  {"method", "project/create"},
                  {"params",
                   {{"idempotencyKey", Uuid::random().string()},
                    {"name", "Project " + std::to_string(i)},
                    {"roots", {{{"path", (base / ("p" + std::to_string(i))).string()}}}}}}}
                 .dump() +
             "\n";
  }
  input.write(batch);
  ASSERT_TRUE(testing::pumpUntil(
      queue, [&] { return replies == 121; }, 180s))
      << replies;
  // failure holds the last error reply, so an empty string means every create succeeded.
  ASSERT_EQ(failure, "");
  // Closing input lets the server end; the test waits for it to exit before listing.
  input.close();
  ASSERT_TRUE(testing::pumpUntil(
      queue, [&] { return !child->running(); }, 60s));

  auto projects = client();
  auto outcome = startTask(projects->list(std::nullopt, home.string()));
  finish(outcome);
  ASSERT_EQ(outcome->describe(), "ok");
  const json& rows = *outcome->value;
  ASSERT_EQ(rows.size(), 120u);
  std::set<std::string> names;
  // Every row must carry a parseable version-7 id, a distinct name and a folder key, since each
  // project has one existing root.
  for (const auto& row : rows) {
    const auto id = Uuid::parse(row["id"].get<std::string>());
    ASSERT_TRUE(id);
    EXPECT_EQ(id->bytes[6] >> 4, 7) << row["id"];  // UUIDv7
    names.insert(row["name"].get<std::string>());
    EXPECT_TRUE(row.contains("folderKey"));
  }
  EXPECT_EQ(names.size(), 120u);
  EXPECT_GE(projects->requestID(), 3);  // initialize and at least two pages
}

TEST_F(RealCliTest, InstalledPluginIsRegisteredAndAConflictingSourceRefused) {
  // A minimal agent resource tree, a tool script and an empty tool list, which is enough for
  // prepare to install.
  fs::create_directories(base / "Resources/Agent");
  testing::writeFile(base / "Resources/Agent/velmira-project-mcp", "#!/bin/sh\n");
  testing::writeFile(base / "Resources/Agent/agent-tools.json", "[]");
  DesktopAgentPaths paths;
  paths.resources = base / "Resources";
  paths.root = base / "Agent";
  paths.bin = paths.root / "bin";
  paths.toolExecutable = paths.bin / "velmira-project-mcp";
  paths.socketPath = (base / "control.sock").string();
  paths.hostDirectory = home;
  // The installation registers the plugin through clients made by this fixture's factory, so it
  // talks to the real CLI.
  DesktopAgentInstallation installation("1.0.0", [this] { return client(); });
  auto installed = startTask(installation.prepare(paths));
  finish(installed);
  ASSERT_EQ(installed->describe(), "ok");

  // config/read shows the plugin enabled and the marketplace source byte for byte.
  const std::string marketplace = (paths.root / "marketplace").string();
  auto projects = client();
  // Registering again with the same marketplace is accepted, because the existing source matches
  // exactly.
  auto again = startTask(registerCodexPlugin(*projects, marketplace, home.string()));
  finish(again);
  EXPECT_EQ(again->describe(), "ok");

  // Another copy registered at another folder is refused, and nothing is written.
  const std::string config = testing::readFile(home / "config.toml");
  EXPECT_NE(config.find("source = \"" + marketplace + "\""), std::string::npos);
  auto other =
      startTask(registerCodexPlugin(*projects, (base / "elsewhere").string(), home.string()));
  finish(other);
  EXPECT_EQ(other->describe(), "InvalidStateError/AGENT_CONNECTION_FAILED");
  // config.toml must be byte for byte what it was before the refused registration.
  EXPECT_EQ(testing::readFile(home / "config.toml"), config);
}

}  // namespace
}  // namespace velmira
