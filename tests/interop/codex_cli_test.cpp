// Each tested Codex CLI release as a peer: the locator finds it in a test home, and the fake
// app-server answers the handshake as the real server does.
#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <memory>

#include "common/child_process.h"
#include "common/codex_protocol.h"
#include "common/codex_runtime.h"
#include "common/manual_queue.h"
#include "common/pipe_io.h"
#include "testing/codex_peers.h"
#include "testing/pump.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class CodexCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    cli = testing::codexCliPath();
    if (!cli) VELMIRA_MISSING_PEER() << testing::codexCliMissing();
    fs::create_directories(home());
    fs::create_directories(codexHome());
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path codexHome() const { return dir.path() / "codex-home"; }
  std::map<std::string, std::string> environment() const {
    return {{"HOME", home().string()},
            {"CODEX_HOME", codexHome().string()},
            {"PATH", "/usr/bin:/bin"},
            {"LANG", "C.UTF-8"}};
  }

  // Starts `program app-server`, sends `requests` (ids 1...) with "initialized" after the
  // first answer, and collects every line until all are answered.
  struct Exchange {
    std::map<int, json> replies;
    std::vector<json> notifications;
    std::vector<std::string> rawLines;
  };
  Exchange exchange(const fs::path& program, const std::vector<json>& requests) {
    ChildOptions options;
    options.executable = program;
    options.arguments = {std::string(codex::kAppServer)};
    options.environment = environment();
    options.workingFolder = home();
    options.errorOutput = ErrorOutput::drain;
    auto child = ChildProcess::spawn(queue, options);
    PipeWriter input(queue, child->takeInput());
    Exchange result;
    LineBuffer lines(8 << 20, LineCap::beforeSplitting);
    PipeReader reader(queue, child->takeOutput(), [&](std::string_view chunk) {
      lines.feed(chunk, [&](std::string_view line) {
        result.rawLines.emplace_back(line);
        auto message = json::parse(line, nullptr, false);
        if (message.contains("id") && message["id"].is_number_integer()) {
          result.replies[message["id"].get<int>()] = message;
          if (message["id"] == 1) {
            input.write(codex::initializedNotification().dump() + "\n");
            for (std::size_t i = 1; i < requests.size(); ++i) {
              json request = requests[i];
              request["id"] = static_cast<int>(i + 1);
              input.write(request.dump() + "\n");
            }
          }
        } else {
          result.notifications.push_back(message);
        }
        return true;
      });
    });
    json first = requests.front();
    first["id"] = 1;
    input.write(first.dump() + "\n");
    const bool answered = testing::pumpUntil(
        queue, [&] { return result.replies.size() == requests.size(); }, 120s);
    EXPECT_TRUE(answered) << program;
    input.close();
    EXPECT_TRUE(testing::pumpUntil(
        queue, [&] { return !child->running(); }, 60s))
        << program << " did not end at the end of its input";
    if (child->running()) child->signal(SIGKILL);
    testing::pumpUntil(
        queue, [&] { return !child->running(); }, 10s);
    return result;
  }

  static std::vector<std::string> keys(const json& object) {
    std::vector<std::string> out;
    for (const auto& [key, value] : object.items()) out.push_back(key + ":" + value.type_name());
    return out;
  }

  testing::TempDir dir;
  ManualQueue queue;
  std::optional<fs::path> cli;
};

TEST_F(CodexCli, LocatorFindsThePinnedCliInTheHomeFolder) {
  fs::create_directories(home() / ".local" / "bin");
  fs::create_symlink(*cli, home() / ".local" / "bin" / "codex");
  const auto found = DesktopCodexRuntime::resolve(home());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, home() / ".local" / "bin" / "codex");  // the link, as written

  ChildOptions options;
  options.executable = *found;
  options.arguments = {"--version"};
  options.environment = environment();
  auto child = ChildProcess::spawn(queue, options);
  std::string out;
  bool ended = false;
  PipeReader reader(
      queue, child->takeOutput(), [&](std::string_view c) { out += c; },
      [&](int) { ended = true; });
  ASSERT_TRUE(testing::pumpUntil(
      queue, [&] { return ended && !child->running(); }, 60s));
  EXPECT_EQ(out, "codex-cli " + testing::codexCliVersion() + "\n");
  EXPECT_EQ(child->exitStatus(), (ExitStatus{false, 0}));
}

TEST_F(CodexCli, FakeAnswersTheHandshakeAsTheRealServerDoes) {
  const std::vector<json> requests = {
      {{"method", codex::kInitialize},
       {"params", {{"clientInfo", {{"name", "velmira-test"}, {"version", "1.0.0"}}}}}},
      {{"method", "no/such/method"}, {"params", json::object()}},
      {{"method", codex::kAccountRead}, {"params", json::object()}},
  };
  const Exchange real = exchange(*cli, requests);
  fs::remove_all(codexHome());
  fs::create_directories(codexHome());
  const Exchange fake = exchange(testing::fakeAppServerPath(), requests);

  for (const Exchange* e : {&real, &fake}) {
    ASSERT_EQ(e->replies.size(), 3u);
    for (const auto& line : e->rawLines) EXPECT_EQ(line.find("\"jsonrpc\""), std::string::npos);
    EXPECT_TRUE(e->replies.at(1).contains("result"));
    EXPECT_EQ(e->replies.at(1)["result"]["codexHome"], codexHome().string());
  }
  EXPECT_EQ(keys(real.replies.at(1)["result"]), keys(fake.replies.at(1)["result"]));
  EXPECT_EQ(keys(real.replies.at(1)), keys(fake.replies.at(1)));
  EXPECT_EQ(real.replies.at(2)["error"]["code"], fake.replies.at(2)["error"]["code"]);
  EXPECT_EQ(keys(real.replies.at(2)["error"]), keys(fake.replies.at(2)["error"]));
  // The fake answers the newest schema; an older CLI answers part of it, each member alike.
  json expected = fake.replies.at(3);
  for (const auto& [key, value] : fake.replies.at(3)["result"].items())
    if (!real.replies.at(3)["result"].contains(key)) expected["result"].erase(key);
  EXPECT_EQ(real.replies.at(3), expected);
  auto methods = [](const Exchange& e) {
    std::vector<std::string> out;
    for (const auto& n : e.notifications) out.push_back(n.value("method", ""));
    return out;
  };
  EXPECT_EQ(methods(real), methods(fake));
}

}  // namespace
}  // namespace velmira
