// The engine signing in, signing out and generating through the real, pinned Codex CLI, offline.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "common/base64.h"
#include "common/child_process.h"
#include "common/json.h"
#include "common/manual_queue.h"
#include "common/pipe_io.h"
#include "common/shared_settings.h"
#include "common/unique_fd.h"
#include "companion/candidate_lifecycle.h"
#include "companion/companion_texts.h"
#include "companion/tavik_codex_connection.h"
#include "testing/codex_peers.h"
#include "testing/listening_socket.h"
#include "testing/model_endpoint.h"
#include "testing/platform/fakes.h"
#include "testing/pump.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
namespace text = companion_text;

constexpr auto kPatience = std::chrono::seconds(240);

fs::path fromBuild(const char* relative) {
  const char* build = std::getenv("VELMIRA_BUILD_DIR");
  return fs::path(build ? build : ".") / relative;
}

// As the sign-in binds: a connection of an earlier one in TIME-WAIT does not hold the port.
bool portFree(int port) {
  return static_cast<bool>(testing::listenLoopback(static_cast<std::uint16_t>(port), true));
}

struct RealCodexEngine : ::testing::Test {
  void SetUp() override {
    cli = testing::codexCliPath();
    if (!cli) VELMIRA_MISSING_PEER() << testing::codexCliMissing();
    fs::create_directories(accountHome);
    ::chmod(accountHome.c_str(), 0700);
    fs::create_directories(dir / "owner");
    lifecycle.configure(dir / "owner" / "native.jsonl");
  }
  void TearDown() override {
    if (engine) engine->shutdown();
    engine.reset();
    // Every child is reaped before the queue goes.
    testing::pumpUntil(
        queue, [&] { return reaped(); }, kPatience);
    endpoint.reset();
  }
  // Every Codex child the engine started has been reaped.
  bool reaped() {
    std::ifstream log(dir / "owner" / "native.jsonl");
    for (std::string line; std::getline(log, line);) {
      const auto record = parseJsonObject(line);
      if (record && (*record)["event"] == "process_start" &&
          ::kill((*record)["targetPid"].get<pid_t>(), 0) == 0)
        return false;
    }
    return true;
  }

  // `authorities`: the certificates the Codex child trusts, for a loopback backend.
  void makeEngine(fs::path codex, std::optional<fs::path> authorities = std::nullopt) {
    CompanionEngineContext context{
        queue,
        root,
        fromBuild("Velmira.app/Contents/Resources/AI/velmira-creation-context"),
        accountHome,
        defaults,
        [this](const std::string& url) {
          opened.push_back(url);
          return true;
        },
        lifecycle};
    TavikCodexOptions options;
    options.locateCodex = [codex] { return codex; };
    options.loginPortsAvailable = [] { return portFree(1455) && portFree(1457); };
    options.certificateAuthorities = std::move(authorities);
    engine = std::make_unique<TavikCodexConnection>(context, std::move(options));
  }
  std::string phase() { return engine->snapshot()["phase"]; }
  bool settle() {
    return testing::pumpUntil(
        queue, [&] { return !engine->busy(); }, kPatience);
  }

  std::optional<fs::path> cli;
  testing::TempDir dir;
  fs::path root = dir / "session";
  fs::path accountHome = dir / "account";
  ManualQueue queue;
  testing::FakeUserDefaults defaults;
  CandidateLifecycle lifecycle;
  std::vector<std::string> opened;
  std::unique_ptr<TavikCodexConnection> engine;
  std::optional<testing::ModelEndpoint> endpoint;
};

TEST_F(RealCodexEngine, SignInWaitsForTheBrowserAndCancelFreesTheLoginPort) {
  makeEngine(*cli);
  engine->connect();
  ASSERT_TRUE(settle());
  ASSERT_EQ(phase(), "waiting-login") << engine->snapshot();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_TRUE(TavikCodexConnection::officialLoginURL(opened[0], signInHosts())) << opened[0];
  EXPECT_TRUE(opened[0].starts_with("https://auth.openai.com/")) << opened[0];
  EXPECT_FALSE(portFree(1455));  // the CLI's callback server listens
  engine->cancel();
  EXPECT_EQ(phase(), "disconnected");
  ASSERT_TRUE(testing::pumpUntil(
      queue, [&] { return reaped(); }, kPatience));
  EXPECT_TRUE(portFree(1455));
}

TEST_F(RealCodexEngine, SignOutNeedsTheSessionBusKeyring) {
  makeEngine(*cli);
  engine->disconnect();
  ASSERT_TRUE(settle());
  // CI runs this test twice: without a session bus, and inside one with an unlocked keyring.
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    EXPECT_EQ(phase(), "disconnected") << engine->snapshot();
    EXPECT_EQ(engine->snapshot()["detail"], text::kDisconnectedDetail);
  } else {
    EXPECT_EQ(phase(), "failed") << engine->snapshot();
    EXPECT_EQ(engine->snapshot()["detail"], text::kSignOutFailed);
  }
}

// A test sign-in: ChatGPT tokens in the file store of the test's own Codex home. The CLI reads
// the account from the id token's claims and never checks its signature.
void writeTestSignIn(const fs::path& home) {
  const auto encode = [](const json& part) {
    std::string b = base64Encode(jsonCompact(part));
    for (auto& c : b) c = c == '+' ? '-' : c == '/' ? '_' : c;
    while (!b.empty() && b.back() == '=') b.pop_back();
    return b;
  };
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const json claims = {{"email", "tester@example.com"},
                       {"exp", now + 86400},
                       {"iat", now},
                       {"https://api.openai.com/auth",
                        {{"chatgpt_plan_type", "plus"},
                         {"chatgpt_account_id", "account-1"},
                         {"chatgpt_user_id", "user-1"},
                         {"user_id", "user-1"}}}};
  const std::string token =
      encode(json{{"alg", "none"}, {"typ", "JWT"}}) + "." + encode(claims) + ".unsigned";
  const json auth = {{"OPENAI_API_KEY", nullptr},
                     {"tokens",
                      {{"id_token", token},
                       {"access_token", token},
                       {"refresh_token", "offline"},
                       {"account_id", "account-1"}}},
                     {"last_refresh", iso8601(std::chrono::system_clock::now())}};
  testing::writeFile(home / "auth.json", jsonCompact(auth));
  ::chmod((home / "auth.json").c_str(), 0600);
}

// The located "codex": the pinned CLI with overrides in front of the companion's own arguments
// (a later "-c" would replace the companion's list), pointing it at a loopback ChatGPT backend
// (`backend`, HTTPS: newer CLIs ask it for the workspace's routing) and model endpoint
// (`model`), and with the credentials store switched to the file in place.
fs::path writeWrapper(const fs::path& folder, const fs::path& real, const std::string& backend,
                      const std::string& model) {
  const std::vector<std::string> overrides = {
      "chatgpt_base_url=\"" + backend + "\"",
      "model_provider=\"loopback\"",
      "model_providers.loopback.name=\"loopback\"",
      "model_providers.loopback.base_url=\"" + model + "\"",
      "model_providers.loopback.wire_api=\"responses\"",
      "model_providers.loopback.requires_openai_auth=true",
      "model_providers.loopback.supports_websockets=false",
      "model=\"gpt-loopback\"",
      "features.enable_request_compression=false",
  };
  std::string script =
      "#!/bin/sh\nn=$#\nfor a do\n  case $a in\n"
      "    'cli_auth_credentials_store=\"keyring\"') "
      "a='cli_auth_credentials_store=\"file\"' ;;\n  esac\n"
      "  set -- \"$@\" \"$a\"\ndone\nshift $n\nexec '" +
      real.native() + "'";
  for (const auto& o : overrides) script += " -c '" + o + "'";
  script += " \"$@\"\n";
  const auto wrapper = folder / "codex";
  testing::writeFile(wrapper, script);
  ::chmod(wrapper.c_str(), 0755);
  return wrapper;
}

TEST_F(RealCodexEngine, AWholeGenerationAgainstALoopbackModel) {
  // The model endpoint: prints its port, logs every request.
  const auto requests = dir / "model-requests.jsonl";
  endpoint.emplace(queue, requests);

  writeTestSignIn(accountHome);
  fs::create_directories(dir / "bin");
  makeEngine(writeWrapper(dir / "bin", *cli, endpoint->baseURL(), endpoint->baseURL() + "codex"),
             endpoint->caFile());
  engine->connect();
  ASSERT_TRUE(settle());
  ASSERT_EQ(phase(), "connected") << engine->snapshot();
  EXPECT_EQ(engine->snapshot()["account"], "tester@example.com");

  const json request = {
      {"kind", "role-creation"},
      {"requestId", "req-0B6D9A3E-3C55-4F0E-9E5B-8E6E2C1D4A77"},
      {"goal", "起草一个角色"},
      {"schema",
       {{"type", "object"},
        {"properties", {{"title", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
        {"required", {"title", "content"}},
        {"additionalProperties", false}}}};
  engine->generate(request);
  EXPECT_EQ(phase(), "running");
  ASSERT_TRUE(testing::pumpUntil(
      queue, [&] { return phase() != "running"; }, kPatience));
  const auto s = engine->snapshot();
  ASSERT_EQ(s["phase"], "completed") << s;
  EXPECT_EQ(s["result"],
            (json{{"title", "角色草稿"}, {"content", "来自 tavik_creation_context 的内容/完整"}}));
  EXPECT_EQ(s["mcpRead"], true);
  EXPECT_EQ(s["tokenUsage"]["totalTokens"], 166);
  EXPECT_EQ(s["tokenUsage"]["cachedInputTokens"], 8);
  EXPECT_GT(s["progress"]["outputCharacters"].get<int>(), 0);
  std::vector<std::string> ids;
  for (const auto& e : s["progress"]["events"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"connecting", "submitted", "context-read",
                                           "output-started", "output-completed"}));
  EXPECT_FALSE(fs::exists(root / "request" / "context.json"));

  // The CLI started the helper and offered its tool to the model by name.
  bool offered = false;
  std::ifstream log(requests);
  for (std::string line; std::getline(log, line);) {
    const auto entry = parseJsonObject(line);
    if (!entry || !(*entry)["url"].get<std::string>().ends_with("/responses")) continue;
    const auto body = parseJsonObject((*entry)["body"].get<std::string>());
    if (!body) continue;
    for (const auto& tool : (*body)["tools"])
      if (tool.value("name", "") == "mcp__tavik")
        for (const auto& inner : tool["tools"])
          offered = offered || inner.value("name", "") == "tavik_creation_context";
  }
  EXPECT_TRUE(offered);
}

// A loopback port that takes connections and never answers them: a model turn sent there
// runs until something ends it.
struct SilentEndpoint {
  SilentEndpoint() : fd(testing::listenLoopback()), port(testing::boundPort(fd.get())) {
    if (!fd || port == 0) throw std::runtime_error("no loopback port");
  }
  UniqueFd fd;
  int port = 0;
};

TEST_F(RealCodexEngine, ACodexChildKilledDuringTheTurnFailsTheGenerationAtOnce) {
  // The backend answers the sign-in's routing check; the model never answers.
  endpoint.emplace(queue, dir / "backend-requests.jsonl");
  SilentEndpoint model;
  writeTestSignIn(accountHome);
  fs::create_directories(dir / "bin");
  makeEngine(writeWrapper(dir / "bin", *cli, endpoint->baseURL(),
                          "http://127.0.0.1:" + std::to_string(model.port) + "/backend-api/codex"),
             endpoint->caFile());
  engine->connect();
  ASSERT_TRUE(settle());
  ASSERT_EQ(phase(), "connected") << engine->snapshot();

  engine->generate({{"kind", "skill-refine"},
                    {"requestId", "req-7C1E2B4A-9D3F-4E6A-8B5C-1F2A3B4C5D6E"},
                    {"goal", "改写这一段"}});
  ASSERT_TRUE(testing::pumpUntil(
      queue, [&] { return engine->snapshot()["detail"] == text::kRunningItemDetail; }, kPatience))
      << engine->snapshot();
  ASSERT_TRUE(fs::exists(root / "request" / "context.json"));
  const pid_t child = engine->link()->pid();
  ASSERT_EQ(::kill(child, SIGKILL), 0);

  ASSERT_TRUE(testing::pumpUntil(
      queue, [&] { return phase() != "running"; }, kPatience));
  const auto s = engine->snapshot();
  EXPECT_EQ(s["phase"], "failed") << s;
  EXPECT_EQ(s["detail"], text::kLinkInterrupted);
  EXPECT_FALSE(engine->busy());
  EXPECT_FALSE(fs::exists(root / "request" / "context.json"));

  // Ready to connect again, on a fresh child.
  engine->connect();
  ASSERT_TRUE(settle());
  EXPECT_EQ(phase(), "connected") << engine->snapshot();
  ASSERT_TRUE(engine->link());
  EXPECT_NE(engine->link()->pid(), child);
}

}  // namespace
}  // namespace velmira
