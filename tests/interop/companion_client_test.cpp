// The companion client against the real built velmira-ai-stdio, in a bundle tree of its own,
// with the fake app-server installed as the test home's ~/.local/bin/codex.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "common/desktop_error.h"
#include "common/manual_queue.h"
#include "companion_client/desktop_ai.h"
#include "testing/codex_peers.h"
#include "testing/platform/fakes.h"
#include "testing/pump.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class CompanionClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    const fs::path built = fs::path(std::getenv("VELMIRA_BUILD_DIR")) / "Velmira.app" / "Contents" /
                           "Resources" / "AI";
    fs::create_directories(ai());
    for (const char* program : {"velmira-ai-stdio", "velmira-creation-context"})
      fs::copy_file(built / program, ai() / program);
    json info = {{"CFBundleIdentifier", "app.velmira.test"}};
    if (linkedHome()) {
      // The default data folder, under a home reached through a link (/home -> /var/home).
      fs::create_directories(dir.path() / "var" / "home");
      fs::create_directory_symlink(dir.path() / "var" / "home", dir.path() / "home");
    } else {
      fs::create_directories(dir.path() / "data");
      fs::permissions(dir.path() / "data", fs::perms::owner_all);
      info["VelmiraDataDirectory"] = (dir.path() / "data").string();
    }
    testing::writeFile(contents() / "Info.json", info.dump());
    const fs::path bin = dir.path() / "home" / ".local" / "bin";
    fs::create_directories(bin);
    const auto program = codexProgram();
    if (!program) VELMIRA_MISSING_PEER() << testing::codexCliMissing();
    fs::create_symlink(*program, bin / "codex");
    testing::writeFile(
        bin / "fake-scenario.json",
        json{{"methods",
              {{"account/login/start",
                {{"result",
                  {{"type", "chatgpt"},
                   {"loginId", "login-1"},
                   {"authUrl", "https://auth.openai.com/oauth/authorize?client_id=test"}}}}},
               {"account/logout", {{"result", json::object()}}}}}}
            .dump());
    if (const char* old = std::getenv("HOME")) oldHome = old;
    if (const char* old = std::getenv("XDG_DATA_HOME")) oldDataHome = old;
    ::setenv("HOME", (dir.path() / "home").c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    ai_ = std::make_unique<DesktopAI>(queue, defaults, BundleInfoFile(contents()),
                                      contents() / "Resources");
  }
  // The program installed as the test home's ~/.local/bin/codex.
  virtual std::optional<fs::path> codexProgram() const { return testing::fakeAppServerPath(); }
  // Whether the data folder is the default one under a home that is a symbolic link.
  virtual bool linkedHome() const { return false; }
  fs::path data() const {
    return linkedHome() ? dir.path() / "var" / "home" / ".local" / "share" / "Velmira Native"
                        : dir.path() / "data";
  }

  void TearDown() override {
    if (ai_) {
      bool done = false;
      spawn(ai_->stop(), [&](std::exception_ptr) { done = true; });
      testing::pumpUntil(
          queue, [&] { return done; }, 60s);
    }
    ai_.reset();
    if (oldHome) ::setenv("HOME", oldHome->c_str(), 1);
    if (oldDataHome) ::setenv("XDG_DATA_HOME", oldDataHome->c_str(), 1);
  }
  fs::path contents() const { return dir.path() / "X.app" / "Contents"; }
  fs::path ai() const { return contents() / "Resources" / "AI"; }

  json call(const std::string& action, json payload = json::object()) {
    bool done = false;
    json value;
    std::exception_ptr error;
    spawn<json>(ai_->call(action, std::move(payload)), [&](auto outcome) {
      done = true;
      if (outcome.index() == 1)
        value = std::get<1>(outcome);
      else
        error = std::get<0>(outcome);
    });
    EXPECT_TRUE(testing::pumpUntil(
        queue, [&] { return done; }, 60s))
        << action;
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const DesktopError& e) {
        ADD_FAILURE() << action << ": " << e.name() << " " << e.message();
      } catch (const std::exception& e) {
        ADD_FAILURE() << action << ": " << e.what();
      }
    }
    return value;
  }

  // Polls "status" until the phase satisfies `done` (at most about a minute: the real CLI may
  // take seconds to start).
  json awaitPhase(const std::function<bool(const std::string&)>& done) {
    json snapshot = call("status");
    for (int i = 0; i < 1200 && !done(snapshot.value("phase", "")); ++i) {
      testing::pumpUntil(
          queue, [] { return false; }, 50ms);
      snapshot = call("status");
    }
    return snapshot;
  }

  testing::TempDir dir;
  ManualQueue queue;
  testing::FakeUserDefaults defaults;
  std::unique_ptr<DesktopAI> ai_;
  std::optional<std::string> oldHome;
  std::optional<std::string> oldDataHome;

  void statusSignInDisconnectAndStop();
};

// The same companion in front of the pinned real Codex CLI, offline.
class RealCompanionClient : public CompanionClient {
  std::optional<fs::path> codexProgram() const override { return testing::codexCliPath(); }
};

// A home reached through a link: the companion derives the folders the application prepared.
class LinkedHomeCompanionClient : public CompanionClient {
  bool linkedHome() const override { return true; }
};

TEST_F(CompanionClient, StatusSignInDisconnectAndStop) { statusSignInDisconnectAndStop(); }
TEST_F(LinkedHomeCompanionClient, StatusSignInDisconnectAndStop) {
  statusSignInDisconnectAndStop();
  // One launch, and its folders hold what the companion wrote.
  std::vector<fs::path> owners, natives;
  for (const auto& e : fs::directory_iterator(data() / "AI" / "owner-sessions"))
    owners.push_back(e.path());
  for (const auto& e : fs::directory_iterator(data() / "AI" / "native-sessions"))
    natives.push_back(e.path());
  ASSERT_EQ(owners.size(), 1u);
  ASSERT_EQ(natives.size(), 1u);
  EXPECT_TRUE(fs::exists(natives[0] / "cleanup.json"));
}
TEST_F(RealCompanionClient, StatusSignInDisconnectAndStop) { statusSignInDisconnectAndStop(); }

void CompanionClient::statusSignInDisconnectAndStop() {
  const json status = call("status");
  EXPECT_EQ(status.value("transport", ""), "managed-stdio") << status.dump();
  EXPECT_EQ(status["explicitlyDisconnected"], false);
  EXPECT_EQ(status["authenticated"], false);
  EXPECT_NE(ai_->companionPid(), 0);

  // The first status starts the silent reconnection, which finds no account; a connect while it
  // runs would be ignored, as for a user clicking during "connecting".
  const json settled = awaitPhase([](const std::string& phase) { return phase != "connecting"; });
  EXPECT_EQ(settled.value("phase", ""), "disconnected") << settled.dump();

  // The sign-in reaches "waiting-login" with an address on a sign-in host.
  call("connect");
  const json snapshot =
      awaitPhase([](const std::string& phase) { return phase == "waiting-login"; });
  ASSERT_EQ(snapshot.value("phase", ""), "waiting-login") << snapshot.dump();
  ASSERT_TRUE(snapshot.contains("authorizationUrl")) << snapshot.dump();
  EXPECT_EQ(snapshot["authorizationUrl"].get<std::string>().rfind("https://auth.openai.com/", 0),
            0u);

  const json disconnected = call("disconnect");
  EXPECT_EQ(disconnected["explicitlyDisconnected"], true);
  EXPECT_EQ(disconnected["authenticated"], false);
  EXPECT_EQ(defaults.values[std::string(DesktopAI::kDisconnectedKey)], true);

  // The quit: input ended, the companion stops by itself and writes its lifecycle log.
  bool stopped = false;
  spawn(ai_->stop(), [&](std::exception_ptr) { stopped = true; });
  ASSERT_TRUE(testing::pumpUntil(
      queue, [&] { return stopped; }, 60s));
  EXPECT_EQ(ai_->companionPid(), 0);
  std::vector<std::string> events;
  for (const auto& session : fs::directory_iterator(data() / "AI" / "owner-sessions")) {
    std::ifstream log(session.path() / "native.jsonl");
    std::string line;
    while (std::getline(log, line)) events.push_back(json::parse(line).value("event", ""));
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front(), "native_start");
  EXPECT_EQ(events.back(), "native_exit");

  // Still disconnected: answered without a companion.
  const json after = call("status");
  EXPECT_EQ(after["explicitlyDisconnected"], true);
  EXPECT_EQ(ai_->companionPid(), 0);
}

// A signed-in account's generation runs through to its result, and a second one is cancelled
// while its turn runs.
TEST_F(CompanionClient, GenerateAcknowledgeAndCancel) {
  const auto note = [](const char* method, json params) {
    params["threadId"] = "T1";
    params["turnId"] = "U1";
    return json{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  const json turnActions = json::array(
      {note("item/completed", {{"item",
                                {{"type", "mcpToolCall"},
                                 {"server", "tavik"},
                                 {"tool", "tavik_creation_context"},
                                 {"status", "completed"},
                                 {"error", nullptr},
                                 {"result", {{"content", json::array()}}}}}}),
       note("item/completed",
            {{"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", R"({"title":"角色"})"}}}}),
       note("turn/completed", {{"turn", {{"status", "completed"}}}})});
  const json turn = {{"result", {{"turn", {{"id", "U1"}}}}}};
  json second = turn;
  second["after"] = json::array();  // this turn never ends by itself
  json first = turn;
  first["after"] = turnActions;
  testing::writeFile(
      dir.path() / "home" / ".local" / "bin" / "fake-scenario.json",
      json{{"methods",
            {{"account/read",
              {{"result", {{"account", {{"type", "chatgpt"}, {"email", "user@example.com"}}}}}}},
             {"thread/start", {{"result", {{"thread", {{"id", "T1"}}}, {"model", "gpt-test"}}}}},
             {"turn/start", json::array({first, second})}}}}
          .dump());

  call("status");  // the silent reconnection finds the account
  const json connected = awaitPhase([](const std::string& phase) { return phase != "connecting"; });
  ASSERT_EQ(connected.value("phase", ""), "connected") << connected.dump();
  EXPECT_EQ(connected["account"], "user@example.com");

  const auto request = [](const char* id) {
    return json{{"kind", "role-creation"},
                {"requestId", id},
                {"goal", "写一个角色"},
                {"schema", {{"type", "object"}}}};
  };
  constexpr const char* kFirst = "req-5D2C8A50-6E2B-4B71-9C1B-3B1A2F0E9D11";
  constexpr const char* kSecond = "req-0F6A1C7E-2B3D-4E5F-8A9B-0C1D2E3F4A5B";
  EXPECT_EQ(call("generate", request(kFirst)).value("phase", ""), "running");
  const json completed = awaitPhase([](const std::string& phase) { return phase != "running"; });
  ASSERT_EQ(completed.value("phase", ""), "completed") << completed.dump();
  EXPECT_EQ(completed["result"], (json{{"title", "角色"}}));
  EXPECT_EQ(completed["requestId"], kFirst);
  EXPECT_EQ(completed["mcpRead"], true);
  EXPECT_EQ(call("acknowledge", {{"requestId", kFirst}}).value("phase", ""), "connected");

  EXPECT_EQ(call("generate", request(kSecond)).value("phase", ""), "running");
  const json cancelled = call("cancel");
  EXPECT_EQ(cancelled.value("phase", ""), "cancelled") << cancelled.dump();
  EXPECT_TRUE(cancelled["result"].is_null());
  for (const auto& entry : fs::recursive_directory_iterator(data()))
    EXPECT_NE(entry.path().filename(), "context.json") << entry.path();
}

}  // namespace
}  // namespace velmira
