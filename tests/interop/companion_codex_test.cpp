// The companion's link and launch against the real, pinned Codex CLI, offline.
#include <gtest/gtest.h>

#include <cstdlib>
#include <variant>

#include "common/app_identity.h"
#include "common/creation_error.h"
#include "common/manual_queue.h"
#include "companion/companion_texts.h"
#include "companion/tavik_codex_launch.h"
#include "companion/tavik_codex_rpc.h"
#include "testing/codex_peers.h"
#include "testing/pump.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The real CLI is slow to start on a busy machine; this only guards against a hung test.
constexpr auto kCliPatience = std::chrono::seconds(180);

// Falls back to the current directory when VELMIRA_BUILD_DIR is unset, so the helper path is then
// relative to wherever the test runs.
fs::path builtHelper() {
  const char* build = std::getenv("VELMIRA_BUILD_DIR");
  return fs::path(build ? build : ".") /
         "Velmira.app/Contents/Resources/AI/velmira-creation-context";
}

struct RealCodexLink : ::testing::Test {
  // Each test gets a fresh session folder holding the request folder (the CLI's working directory)
  // and the account folder (its Codex home); the test is skipped through VELMIRA_MISSING_PEER when
  // no pinned CLI is found.
  void SetUp() override {
    cli = testing::codexCliPath();
    if (!cli) VELMIRA_MISSING_PEER() << testing::codexCliMissing();
    fs::create_directories(root / "request");
    fs::create_directories(root / "account");
  }
  // Stops the link, then pumps the queue until its child is gone (bounded by kCliPatience), so no
  // CLI process outlives the queue; nothing to do when no test launched one.
  void TearDown() override {
    if (!link) return;
    link->stop();
    testing::pumpUntil(
        queue, [&] { return !link->childAlive(); }, kCliPatience);
  }

  void launch(const fs::path& helper) {
    // The notification handler is installed before launch so that notifications sent right after
    // the start, such as the helper's startup status, are already recorded in arrival order.
    link = std::make_shared<TavikCodexRPC>(queue, nullptr);
    link->setNotification([this](const std::string& method, const json& params) {
      notifications.push_back({{"method", method}, {"params", params}});
    });
    link->launch(*cli, codexArguments(helper, root / "request" / "context.json"),
                 codexEnvironment(*cli, root / "account", passwordDatabaseHome(), passedEnvironment()),
                 root / "request");
  }

  // Runs `task` to its end; answers the result, or the failure's text in "error".
  json run(Task<json> task) {
    // Stays empty if the task has not finished when pumping gives up, and the caller then gets "no
    // answer" as the error.
    std::optional<json> outcome;
    spawn<json>(std::move(task), [&](std::variant<std::exception_ptr, json> r) {
      if (r.index() == 1) {
        outcome = std::get<1>(r);
        return;
      }
      try {
        std::rethrow_exception(std::get<0>(r));
      } catch (const CreationError& e) {
        outcome = json{{"error", e.message()}};
      } catch (const std::exception& e) {
        outcome = json{{"error", e.what()}};
      }
    });
    testing::pumpUntil(
        queue, [&] { return outcome.has_value(); }, kCliPatience);
    return outcome.value_or(json{{"error", "no answer"}});
  }
  Task<json> handshakeThen(std::string method, json params) {
    // The handshake has to complete before any other request, hence the two awaits in sequence.
    co_await link->handshake({});
    co_return co_await link->call(std::move(method), std::move(params));
  }
  json threadStart() {
    return {{"cwd", (root / "request").native()},
            {"approvalPolicy", "never"},
            {"sandbox", "read-only"},
            {"ephemeral", true},
            {"developerInstructions", "Answer briefly."}};
  }
  // Answers the first recorded status for the "tavik" server that has moved past "starting", or
  // nullopt while only "starting" or nothing has arrived.
  std::optional<json> startupStatus() const {
    for (const auto& n : notifications)
      if (n["method"] == "mcpServer/startupStatus/updated" && n["params"]["name"] == "tavik" &&
          n["params"]["status"] != "starting")
        return n["params"];
    return std::nullopt;
  }

  std::optional<fs::path> cli;
  testing::TempDir dir;
  fs::path root = dir / "session";
  ManualQueue queue;
  std::shared_ptr<TavikCodexRPC> link;
  std::vector<json> notifications;
};

TEST_F(RealCodexLink, TheFixedCommandLineCompletesTheHandshakeAndTheAccountIsRead) {
  launch(builtHelper());
  const auto account = run(handshakeThen("account/read", {{"refreshToken", false}}));
  ASSERT_FALSE(account.contains("error")) << account;
  EXPECT_TRUE(account.contains("account")) << account;
  EXPECT_TRUE(account["account"].is_null()) << "a fresh Codex home has no sign-in";
}

TEST_F(RealCodexLink, ThreadStartFailsWhenTheRequiredHelperCannotStart) {
  // A helper path that does not exist makes the required server fail to start, so thread/start
  // comes back as the kLinkRefused error text rather than a thread.
  launch(dir / "missing helper");
  const auto thread = run(handshakeThen("thread/start", threadStart()));
  EXPECT_EQ(thread, (json{{"error", companion_text::kLinkRefused}}));
}

TEST_F(RealCodexLink, ThreadStartSucceedsWithTheBuiltHelperStarted) {
  ASSERT_TRUE(fs::exists(builtHelper())) << builtHelper();
  launch(builtHelper());
  const auto thread = run(handshakeThen("thread/start", threadStart()));
  ASSERT_TRUE(thread.contains("thread")) << thread;
  EXPECT_TRUE(thread["thread"]["id"].is_string());
  // The helper's readiness arrives as a notification after the thread starts, so the queue is
  // pumped until a settled status appears.
  ASSERT_TRUE(testing::pumpUntil(
      queue, [&] { return startupStatus().has_value(); }, kCliPatience));
  EXPECT_EQ((*startupStatus())["status"], "ready");

  // The helper's one tool is offered to the model, read-only.
  const auto servers = run(link->call("mcpServerStatus/list", json::object()));
  ASSERT_TRUE(servers.contains("data")) << servers;
  // at(0) throws when the list is empty, which fails the test instead of reading a missing entry.
  const auto& tavik = servers["data"].at(0);
  EXPECT_EQ(tavik["name"], "tavik");
  EXPECT_EQ(tavik["tools"]["tavik_creation_context"]["annotations"]["readOnlyHint"], true);
}

}  // namespace
}  // namespace velmira
