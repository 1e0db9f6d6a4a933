// A tool call end to end through the real, pinned Codex CLI: the application's installer
// registers its plugin in a test Codex home, the control agent listens with a scripted page, and
// `codex exec` runs a turn against a loopback model that asks for one of the plugin's tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include "agent/agent_installation.h"
#include "agent/desktop_agent.h"
#include "codex/desktop_projects.h"
#include "common/child_process.h"
#include "common/json.h"
#include "common/manual_queue.h"
#include "common/pipe_io.h"
#include "testing/codex_peers.h"
#include "testing/model_endpoint.h"
#include "testing/platform/fakes.h"
#include "testing/pump.h"
#include "testing/task_outcome.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The CLI can take a minute or more to start on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(240);

struct PageCall {
  std::string name;
  json arguments;
  std::string connection, binding;
};

// A member of `value` by JSON pointer, or null where there is none: the CLI's output is read
// without assuming its shape, so a changed or failed answer fails an assertion that shows it.
json member(const json& value, const char* pointer) {
  const json::json_pointer at(pointer);
  return value.contains(at) ? value.at(at) : json();
}

// What one `codex exec --json` run printed, line by line, and how it ended.
struct ExecRun {
  std::vector<json> events;
  std::optional<ExitStatus> status;

  // The items of the completed events of `type`.
  std::vector<json> completed(std::string_view type) const {
    std::vector<json> items;
    for (const auto& e : events)
      if (member(e, "/type") == "item.completed" && member(e, "/item/type") == type)
        items.push_back(e["item"]);
    return items;
  }
  // The completed MCP tool call items.
  std::vector<json> toolCalls() const { return completed("mcp_tool_call"); }
  std::string lastMessage() const {
    const auto messages = completed("agent_message");
    if (messages.empty()) return "";
    const auto text = member(messages.back(), "/text");
    return text.is_string() ? text.get<std::string>() : "";
  }
  bool turnCompleted() const {
    for (const auto& e : events)
      if (member(e, "/type") == "turn.completed") return true;
    return false;
  }
  // Everything the CLI answered, for a failed assertion.
  std::string describe() const {
    std::string text = "codex exec ";
    text += status ? (status->signalled ? "was killed by signal " : "exited with ") +
                         std::to_string(status->code)
                   : "did not end";
    text += "; its events:";
    for (const auto& e : events) text += "\n  " + e.dump();
    return text;
  }
};

class CodexToolCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cli = testing::codexCliPath();
    if (!cli) VELMIRA_MISSING_PEER() << testing::codexCliMissing();
    const char* build = std::getenv("VELMIRA_BUILD_DIR");
    ASSERT_TRUE(build && std::getenv("VELMIRA_SOURCE_DIR")) << "run through CTest";
    base = fs::canonical(dir.path());
    home = base / "codex-home";
    fs::create_directories(home);
    ::chmod(home.c_str(), 0700);
    fs::create_directories(base / "work");
    bundle.resourcesPath = fs::path(build) / "Velmira.app/Contents/Resources";
    bundle.info["VelmiraAgentDirectory"] = (base / "Agent").string();
    bundle.info["VelmiraAgentHostDirectory"] = home.string();
    model.emplace(queue, base / "model-requests.jsonl");
  }
  void TearDown() override {
    if (control) control->stop();
    control.reset();
    model.reset();
  }

  // The control agent as the application makes it, with the real CLI registering the plugin;
  // its page records every call and answers `pageReply`.
  void connectControlAgent() {
    auto installer = std::make_shared<DesktopAgentInstallation>("1.0.0", [this] {
      return std::make_unique<DesktopProjects>(
          queue, [this] { return *cli; }, DesktopProjectsOptions{.requestTimeout = 90s});
    });
    control = std::make_unique<DesktopAgent>(queue, bundle, *bundle.resourcesPath, false, installer,
                                             DesktopAgentOptions{.socketFolder = base / "sockets"});
    control->execute = [this](std::string name, json arguments, std::string connection,
                              std::string binding) -> Task<json> {
      pageCalls.push_back({name, arguments, connection, binding});
      co_return pageReply;
    };
    connection = pair();
  }
  std::string pair() {
    auto outcome = testing::startTask(control->connect("library-1", "binding-1"));
    EXPECT_TRUE(testing::pumpUntil(
        queue, [&] { return outcome->done; }, kPatience));
    EXPECT_EQ(outcome->describe(), "ok");
    return outcome->value.value_or("");
  }

  // One `codex exec` turn whose model asks for `tool` of the plugin's server with `arguments`.
  ExecRun exec(const std::string& tool, const json& arguments) {
    const std::vector<std::string> overrides = {
        "model_provider=\"loopback\"",
        "model_providers.loopback.name=\"loopback\"",
        "model_providers.loopback.base_url=\"" + model->baseURL() + "codex\"",
        "model_providers.loopback.wire_api=\"responses\"",
        "model_providers.loopback.supports_websockets=false",
        "model=\"gpt-loopback\"",
        "features.enable_request_compression=false",
    };
    ChildOptions options;
    options.executable = *cli;
    options.arguments = {"exec",        "--json", "--skip-git-repo-check",
                         "--ephemeral", "-C",     (base / "work").native()};
    for (const auto& o : overrides) {
      options.arguments.push_back("-c");
      options.arguments.push_back(o);
    }
    options.arguments.push_back(
        json{{"toolCall",
              {{"namespace", "mcp__velmira_desktop"}, {"name", tool}, {"arguments", arguments}}}}
            .dump());
    options.environment = std::map<std::string, std::string>{
        {"CODEX_HOME", home.native()},
        {"HOME", base.native()},
        {"PATH", "/usr/bin:/bin"},
        {"CODEX_CA_CERTIFICATE", model->caFile().native()}};  // the endpoint's test authority
    options.errorOutput = ErrorOutput::drain;

    ExecRun run;
    auto child = ChildProcess::spawn(queue, options,
                                     [&run](const ExitStatus& status) { run.status = status; });
    child->takeInput();  // no input beyond the prompt
    LineBuffer lines(1 << 24, LineCap::afterSplitting);
    bool ended = false;
    PipeReader output(
        queue, child->takeOutput(),
        [&](std::string_view chunk) {
          lines.feed(chunk, [&](std::string_view line) {
            if (auto event = parseJsonObject(line)) run.events.push_back(std::move(*event));
            return true;
          });
        },
        [&](int) { ended = true; });
    const bool finished = testing::pumpUntil(
        queue, [&] { return ended && run.status; }, kPatience);
    if (!finished) {
      child->signal(SIGKILL);
      testing::pumpUntil(
          queue, [&] { return run.status.has_value(); }, kPatience);
      ADD_FAILURE() << "codex exec did not finish";
    }
    return run;
  }

  std::optional<fs::path> cli;
  testing::TempDir dir;
  fs::path base, home;
  ManualQueue queue;
  testing::FakeBundleInfo bundle;
  std::optional<testing::ModelEndpoint> model;
  std::unique_ptr<DesktopAgent> control;
  std::string connection;
  std::vector<PageCall> pageCalls;
  json pageReply = {{"ok", true}, {"plans", {{{"id", "plan-1"}, {"title", "发布计划/第一版"}}}}};
};

TEST_F(CodexToolCallTest, TheCliCallsAToolOfTheInstalledPluginAndRecordsThePageAnswer) {
  connectControlAgent();
  ASSERT_FALSE(connection.empty());

  const ExecRun run = exec("velmira_global_plans", {{"connectionId", connection}, {"limit", 5}});
  ASSERT_TRUE(run.status) << run.describe();
  EXPECT_EQ(*run.status, (ExitStatus{false, 0})) << run.describe();
  EXPECT_TRUE(run.turnCompleted()) << run.describe();

  // The CLI recorded a completed call whose result is the page's answer, and handed it on.
  const auto calls = run.toolCalls();
  ASSERT_EQ(calls.size(), 1u) << run.describe();
  const json& call = calls[0];
  EXPECT_EQ(member(call, "/server"), json("velmira_desktop")) << call;
  EXPECT_EQ(member(call, "/tool"), json("velmira_global_plans")) << call;
  ASSERT_EQ(member(call, "/status"), json("completed")) << call;
  EXPECT_EQ(member(call, "/error"), nullptr) << call;
  EXPECT_EQ(member(call, "/result/structured_content"), pageReply) << call;
  EXPECT_NE(run.lastMessage().find(jsonCompact(pageReply)), std::string::npos) << run.describe();

  // The page saw the call under the "tavik_" name, with the pairing's ids and without the
  // connection id among the arguments.
  ASSERT_EQ(pageCalls.size(), 1u) << call;
  EXPECT_EQ(pageCalls[0].name, "tavik_global_plans");
  EXPECT_EQ(pageCalls[0].arguments, (json{{"limit", 5}}));
  EXPECT_EQ(pageCalls[0].connection, connection);
  EXPECT_EQ(pageCalls[0].binding, "binding-1");
}

TEST_F(CodexToolCallTest, RefusalsReachTheCliAsFailedCallsAndNeverThePage) {
  connectControlAgent();
  ASSERT_FALSE(connection.empty());
  const std::string stale = connection;
  control->disconnect();  // the user paired again: the old connection id is revoked
  connection = pair();
  ASSERT_NE(connection, stale);

  struct Case {
    const char* what;
    json arguments;
    const char* code;
  } cases[] = {
      {"an Antigravity thread on the control agent",
       {{"connectionId", connection}, {"threadId", "antigravity:thread-1"}},
       "SCOPE_NOT_AUTHORIZED"},
      {"a revoked connection id", {{"connectionId", stale}}, "PAIRING_REVOKED"},
  };
  for (const auto& c : cases) {
    const ExecRun run = exec("velmira_project_context", c.arguments);
    ASSERT_TRUE(run.status) << c.what << "\n" << run.describe();
    EXPECT_EQ(*run.status, (ExitStatus{false, 0})) << c.what << "\n" << run.describe();
    const auto calls = run.toolCalls();
    ASSERT_EQ(calls.size(), 1u) << c.what << "\n" << run.describe();
    const json& call = calls[0];
    EXPECT_EQ(member(call, "/tool"), json("velmira_project_context")) << c.what << ": " << call;
    EXPECT_EQ(member(call, "/status"), json("failed")) << c.what << ": " << call;
    EXPECT_EQ(member(call, "/result/structured_content"), (json{{"ok", false}, {"error", c.code}}))
        << c.what << ": " << call;
    EXPECT_NE(run.lastMessage().find(c.code), std::string::npos)  // the model saw it
        << c.what << "\n"
        << run.describe();
  }
  EXPECT_TRUE(pageCalls.empty());
}

}  // namespace
}  // namespace velmira
