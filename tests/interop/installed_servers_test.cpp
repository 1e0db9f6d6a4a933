// The installed MCP server started exactly as the Codex plugin's ".mcp.json" and Antigravity's
// "mcp_config.json" name it, by the real MCP SDK client, against a running agent socket.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent/agent_installation.h"
#include "agent/antigravity_configuration.h"
#include "agent/desktop_agent.h"
#include "codex/desktop_projects.h"
#include "common/child_process.h"
#include "common/json.h"
#include "common/manual_queue.h"
#include "common/pipe_io.h"
#include "testing/codex_peers.h"
#include "testing/platform/fakes.h"
#include "testing/pump.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

class InstalledServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VELMIRA_BUILD_DIR");
    const char* source = std::getenv("VELMIRA_SOURCE_DIR");
    // Both CTest variables are required; without either one the test is cut short through
    // VELMIRA_MISSING_PEER, with the reason streamed after it.
    if (!build || !source) VELMIRA_MISSING_PEER() << "run through CTest";
    script = fs::path(source) / "tests/interop/mcp_installed_client.mjs";
    if (!fs::exists(fs::path(source) / "tests/interop/node_modules")) VELMIRA_MISSING_PEER() << "the MCP SDK client is not installed (npm ci)";
    // Canonicalized so every path handed to the agent and later compared in expectations has one
    // spelling.
    base = fs::canonical(dir.path());
    bundle.resourcesPath = fs::path(build) / "Velmira.app/Contents/Resources";
    bundle.info["VelmiraAgentDirectory"] = (base / "Agent").string();
    bundle.info["VelmiraAgentHostDirectory"] = (base / "home").string();
    fs::create_directories(base / "home");
    // The fake home is made owner-only (rwx for the owner, nothing for others) before the scenario
    // is written into it.
    fs::permissions(base / "home", fs::perms::owner_all);
    const json registered = {
        {"config",
         {{"marketplaces",
           {{"velmira-desktop-local", {{"source", (base / "Agent/marketplace").string()}}}}},
          {"plugins", {{"velmira-desktop@velmira-desktop-local", {{"enabled", true}}}}}}}};
    // config/read lists two answers: the first has an empty config, and the second has the local
    // marketplace and the enabled plugin registered. The write and install methods always succeed,
    // and install reports no apps needing auth.
    testing::writeFakeScenario(
        base / "home",
        {{"methods",
          {{"config/read", {{{"result", {{"config", json::object()}}}}, {{"result", registered}}}},
           {"config/value/write", {{"result", json::object()}}},
           {"plugin/install", {{"result", {{"appsNeedingAuth", json::array()}}}}}}}});
  }

  // Builds a control agent (antigravity false) or an Antigravity agent, connects it, and records
  // the connection id in `connection`. The pump waits at most 60s, so a hung connect fails the
  // expectation instead of blocking.
  std::unique_ptr<DesktopAgent> agent(bool antigravity) {
    auto installer = std::make_shared<DesktopAgentInstallation>("1.0.0", [this] {
      return std::make_unique<DesktopProjects>(queue, [] { return testing::fakeAppServerPath(); });
    });
    auto made =
        std::make_unique<DesktopAgent>(queue, bundle, *bundle.resourcesPath, antigravity, installer,
                                       DesktopAgentOptions{.socketFolder = base / "sockets"});
    // Every tool call that reaches the agent is recorded in pageCalls and answered with a fixed
    // object naming the call. The tests compare against both.
    made->execute = [this](std::string name, json arguments, std::string,
                           std::string) -> Task<json> {
      pageCalls.push_back({{"name", name}, {"arguments", arguments}});
      co_return json{{"ok", true}, {"answered", name}};
    };
    std::optional<std::string> id;
    bool failed = false;
    // The variant holds an exception at index 0 or the connection id at index 1. Either outcome
    // ends the pump below.
    spawn<std::string>(made->connect("L", "B"),
                       [&](std::variant<std::exception_ptr, std::string> r) {
                         if (r.index() == 1)
                           id = std::get<1>(r);
                         else
                           failed = true;
                       });
    EXPECT_TRUE(testing::pumpUntil(
        queue, [&] { return id || failed; }, 60s));
    EXPECT_TRUE(id);
    // On failure the id becomes empty, so the tests still run and fail on their own checks rather
    // than throwing here.
    connection = id.value_or("");
    return made;
  }

  // Runs the SDK client against `command` and `args`; answers its printed line.
  json client(const json& command, const json& args, const std::string& tool,
              const json& arguments) {
    ChildOptions options;
    options.executable = "/usr/bin/node";
    // The command, the JSON-encoded args, the tool name and the JSON-encoded arguments are passed
    // to the script as four positional strings.
    options.arguments = {script.string(), command.get<std::string>(), args.dump(), tool,
                         arguments.dump()};
    options.workingFolder = script.parent_path();
    auto child = ChildProcess::spawn(queue, options);
    std::string output;
    bool ended = false;
    PipeReader reader(
        queue, child->takeOutput(), [&](std::string_view chunk) { output += chunk; },
        [&](int) { ended = true; });
    child->takeInput();
    // The wait needs both end-of-output and process exit, so output is complete before parsing.
    EXPECT_TRUE(testing::pumpUntil(
        queue, [&] { return ended && !child->running(); }, 90s));
    // Only the first output line is parsed; with no newline, npos keeps the whole output.
    // Unparsable output yields a null json, which the tests reject with is_object.
    return parseJsonObject(output.substr(0, output.find('\n'))).value_or(json());
  }

  testing::TempDir dir;
  fs::path base, script;
  ManualQueue queue;
  testing::FakeBundleInfo bundle;
  std::string connection;
  std::vector<json> pageCalls;
};

TEST_F(InstalledServerTest, CodexPluginCommandReachesTheControlAgent) {
  auto control = agent(false);
  // Reads the .mcp.json the installation wrote into the marketplace plugin. The test then runs
  // exactly the command and args listed there.
  const json mcp = *parseJsonObject(testing::readFile(base / "Agent/marketplace/plugin/.mcp.json"));
  const json& server = mcp["mcpServers"]["velmira_desktop"];
  EXPECT_EQ(server["command"], (base / "Agent/bin/velmira-project-mcp").string());
  const json answer = client(server["command"], server["args"], "velmira_provide",
                             {{"connectionId", connection}, {"q", 1}});
  ASSERT_TRUE(answer.is_object()) << "no answer from the SDK client";
  // The server's listed tools must include velmira_provide.
  EXPECT_NE(std::find(answer["tools"].begin(), answer["tools"].end(), "velmira_provide"),
            answer["tools"].end());
  EXPECT_EQ(answer["result"]["structuredContent"],
            (json{{"ok", true}, {"answered", "tavik_provide"}}));
  ASSERT_FALSE(pageCalls.empty());
  // The connectionId sent by the client is absent from the arguments the execute hook saw; only q
  // passes through.
  EXPECT_EQ(pageCalls.back(), (json{{"name", "tavik_provide"}, {"arguments", {{"q", 1}}}}));
  control->stop();
}

TEST_F(InstalledServerTest, AntigravityEntryServesItsToolListAndAnnouncesTheHost) {
  auto antigravity = agent(true);
  testing::FakeUserDefaults defaults;
  // Set before the configuration is built, so mcp_config.json lands under base/gemini, where it is
  // read back below.
  bundle.info["VelmiraAntigravityConfigDirectory"] = (base / "gemini").string();
  AntigravityConfiguration configuration(defaults, bundle, base);
  configuration.registerServer(
      {antigravity->toolExecutable(), antigravity->bin(), antigravity->socketPath()}, true);
  const json config = *parseJsonObject(testing::readFile(base / "gemini/mcp_config.json"));
  const json& entry = config["mcpServers"]["velmira_antigravity"];
  const json answer = client(entry["command"], entry["args"], "velmira_global_plans",
                             {{"connectionId", connection}});
  ASSERT_TRUE(answer.is_object()) << "no answer from the SDK client";
  const json listed = *parseJson(testing::readFile(antigravity->bin() / "antigravity-tools.json"));
  // The server must list as many tools as the agent wrote to antigravity-tools.json in its bin
  // folder.
  ASSERT_EQ(answer["tools"].size(), listed.size());
  EXPECT_EQ(answer["result"]["structuredContent"],
            (json{{"ok", true}, {"answered", "tavik_global_plans"}}));
  // After serving a call, the agent has up to 30s to report that the host has loaded.
  EXPECT_TRUE(testing::pumpUntil(
      queue, [&] { return antigravity->hostLoaded(); }, 30s));
  antigravity->stop();
}

}  // namespace
}  // namespace velmira
