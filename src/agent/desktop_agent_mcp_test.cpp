// The endpoints against the real peer on the other end of their sockets: the built
// velmira-project-mcp, driven over its standard input and output as an AI host drives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "agent/agent_installation.h"
#include "agent/antigravity_configuration.h"
#include "agent/desktop_agent.h"
#include "common/json.h"
#include "common/manual_queue.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "testing/as_user.h"
#include "testing/codex_peers.h"
#include "testing/platform/fakes.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace velmira {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// An installer whose prepare does nothing and whose stop does nothing, so endpoints made by
// newAgent write no bridge files.
class NullInstaller final : public DesktopAgentInstaller {
 public:
  Task<void> prepare(DesktopAgentPaths) override { co_return; }
  void stop() override {}
};

// Joins tail onto the directory named by the environment variable. When the variable is unset it
// returns an empty path rather than a relative tail, so a caller that appends more parts gets a
// relative path.
fs::path buildPath(const char* variable, const fs::path& tail) {
  const char* root = std::getenv(variable);
  return root != nullptr ? fs::path(root) / tail : fs::path();
}

// One velmira-project-mcp child with pipes on its standard input and output. Every wait pumps
// the main queue, so the endpoint answers while the test waits for the server.
class McpServer {
 public:
  // Starts the built server from the build tree. It is given the endpoint's socket with --socket
  // and the copied tools list with --tools.
  McpServer(ManualQueue& queue, const std::string& socket, const fs::path& tools)
      : McpServer(queue,
                  buildPath("VELMIRA_BUILD_DIR",
                            "Velmira.app/Contents/Resources/Agent/velmira-project-mcp"),
                  {"--socket", socket, "--tools", tools.string()}) {}

  // `program` with `arguments`, as a host's configuration names them.
  McpServer(ManualQueue& queue, const std::string& program,
            const std::vector<std::string>& arguments)
      : queue_(queue) {
    // `in` carries the test's writes to the server's standard input, and `out` carries the
    // server's standard output back. O_CLOEXEC keeps every pipe end out of the child, except the
    // two ends that adddup2 duplicates onto descriptors 0 and 1, because dup2 clears that flag on
    // the copy.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // argv holds pointers into `program` and `arguments`, which stay alive until posix_spawn
    // returns. The list ends with the null pointer that exec requires.
    std::vector<const char*> argv{program.c_str()};
    for (const auto& argument : arguments) argv.push_back(argument.c_str());
    argv.push_back(nullptr);
    // posix_spawn does not search PATH, so `program` must be a path, as a host's configuration
    // gives it. `environ` hands the test's own environment to the server.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char**>(argv.data()),
                      environ) != 0) {
      throw std::runtime_error("spawn " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
  }

  // Kills and reaps a server that the test did not already wait for. exitStatus sets pid_ to -1,
  // so a waited server is not signalled a second time.
  ~McpServer() {
    if (pid_ > 0) ::kill(pid_, SIGKILL), exitStatus();
  }

  // Messages are sent as newline-delimited JSON, one compact message per line, which matches how
  // next() splits replies. ASSERT_EQ in a void function only leaves send itself.
  void send(const json& message) {
    const std::string line = jsonCompact(message) + "\n";
    ASSERT_EQ(::write(input_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next line the server writes, or null after 20 s.
  json next() {
    // The 20 s limit is a deadline, not a count of attempts. Each pass runs the queue's pending
    // work and then polls for at most 2 ms.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      // Complete lines already in the buffer are returned before any further read. A chunk that
      // holds several messages therefore yields one message per call.
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        // A line that does not parse comes back as a string prefixed "unparsable: ". A failed
        // expectation then prints the raw text instead of null.
        return parseJson(line).value_or(json("unparsable: " + line));
      }
      pollfd ready{output_.get(), POLLIN, 0};
      // The endpoint runs on this thread's queue. Without this pump, a call that the server
      // forwards over the socket would never be answered, and its reply to the test would never
      // come.
      queue_.runUntilIdle();
      if (::poll(&ready, 1, 2) > 0) {
        char chunk[65536];
        const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
        // A read of 0 means the server closed its output, and a negative read is an error. Both
        // return null straight away.
        if (n <= 0) return nullptr;
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return nullptr;
  }

  // Takes the next line as this request's answer. Any other line that the server writes first
  // would be mistaken for the reply.
  json call(int id, const std::string& method, const json& params) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return next();
  }

  // Closes the server's input first, then blocks in waitpid until the server exits. The result is
  // the exit code, or -1 when the server did not exit normally, for example after the destructor's
  // SIGKILL.
  int exitStatus() {
    input_.reset();
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  ManualQueue& queue_;
  pid_t pid_ = -1;
  UniqueFd input_, output_;
  std::string buffer_;
};

class McpPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // CTest names the build; a bare run of the binary has no program to start.
    if (std::getenv("VELMIRA_BUILD_DIR") == nullptr)
      VELMIRA_MISSING_PEER() << "VELMIRA_BUILD_DIR is not set";
    // The agent directory lies inside the per-test temporary folder, so nothing a test installs
    // escapes it.
    bundle.info["VelmiraAgentDirectory"] = (dir / "Agent").string();
  }

  // An endpoint whose page answers every call, not connected yet.
  std::unique_ptr<DesktopAgent> newAgent(
      bool antigravity, DesktopAgentOptions options,
      std::shared_ptr<DesktopAgentInstaller> installer = std::make_shared<NullInstaller>(),
      const fs::path& resources = {}) {
    // The page is replaced by `execute`. tavik_status reports the page enabled, so the connections
    // listing includes the pairing. Every other tool gets the fixed path reply.
    auto agent = std::make_unique<DesktopAgent>(queue, bundle, resources, antigravity,
                                                std::move(installer), std::move(options));
    agent->execute = [this](std::string name, json arguments, std::string,
                            std::string) -> Task<json> {
      // Records what the page received after receive translated the call. For example,
      // velmira_provide arrives as tavik_provide with connectionId removed.
      pageCalls.push_back({{"name", name}, {"arguments", arguments}});
      if (name == "tavik_status") co_return json{{"ok", true}, {"enabled", true}};
      co_return json{{"ok", true}, {"path", "/a/b"}};
    };
    return agent;
  }

  // Connects `agent`; `connection` is then the id the page's connect answered.
  void connect(DesktopAgent& agent) {
    // Cleared first, so a connect that fails leaves the id empty rather than the id of a previous
    // agent in the loop.
    connection.clear();
    // "L" and "B" are passed to connect as the library and binding ids, and the library id appears
    // in the connections listing.
    spawn<std::string>(agent.connect("L", "B"),
                       [this](std::variant<std::exception_ptr, std::string> r) {
                         if (r.index() == 1) connection = std::get<1>(r);
                       });
    queue.runUntilIdle();
  }

  std::unique_ptr<DesktopAgent> makeAgent(bool antigravity) {
    auto agent = newAgent(antigravity, {.socketFolder = dir / "sockets"});
    connect(*agent);
    return agent;
  }

  // Copies a tools list from the source tree's bundle folder into the temporary folder. The server
  // reads its tools from the copied file through --tools.
  fs::path toolsFile(const std::string& bundleName, const std::string& installedName) {
    const fs::path target = dir / installedName;
    fs::copy_file(buildPath("VELMIRA_SOURCE_DIR", "bundle") / bundleName, target);
    return target;
  }

  // Minimal initialize parameters. The tests check only that the answer carries "result".
  static json initializeParams() {
    return {{"protocolVersion", "2025-06-18"},
            {"capabilities", json::object()},
            {"clientInfo", {{"name", "agent-test"}, {"version", "1"}}}};
  }

  testing::TempDir dir;
  ManualQueue queue;
  testing::FakeBundleInfo bundle;
  std::string connection;
  std::vector<json> pageCalls;
};

TEST_F(McpPeerTest, ControlAgentServesToolCallsForwardedByTheProjectServer) {
  auto agent = makeAgent(false);
  McpServer server(queue, agent->socketPath(), toolsFile("agent-tools.json", "tools.json"));
  // The protocol handshake comes before any tool call: an initialize request, then the initialized
  // notification. The notification has no id, so it gets no reply.
  ASSERT_TRUE(server.call(1, "initialize", initializeParams()).contains("result"));
  server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  json result = server.call(
      2, "tools/call", {{"name", "velmira_connections"}, {"arguments", json::object()}})["result"];
  EXPECT_EQ(result["isError"], false);
  // The listing comes from DesktopAgent::connections. It includes this pairing only because the
  // page's tavik_status answered ok and enabled.
  EXPECT_EQ(result["structuredContent"]["connections"][0]["connectionId"], connection);

  result = server.call(3, "tools/call",
                       {{"name", "velmira_provide"},
                        {"arguments", {{"connectionId", connection}, {"q", 1}}}})["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"], json({{"ok", true}, {"path", "/a/b"}}));
  // The page sees only q. receive erased connectionId, and the velmira_ prefix of the tool name
  // became tavik_.
  EXPECT_EQ(pageCalls.back(), json({{"name", "tavik_provide"}, {"arguments", {{"q", 1}}}}));

  result = server.call(
      4, "tools/call",
      {{"name", "velmira_provide"}, {"arguments", {{"connectionId", "stale"}}}})["result"];
  // receive refuses an id other than the current one before the page is called. The server reports
  // that refusal as an error result.
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["structuredContent"], json({{"ok", false}, {"error", "PAIRING_REVOKED"}}));

  agent->stop();  // nobody listens any more
  result = server.call(
      5, "tools/call",
      {{"name", "velmira_provide"}, {"arguments", {{"connectionId", connection}}}})["result"];
  EXPECT_EQ(result["isError"], true);
  // With no endpoint listening, the error text is the server's own code rather than a refusal
  // record from receive.
  EXPECT_EQ(result["content"][0]["text"], "VELMIRA_DESKTOP_NOT_CONNECTED");
  EXPECT_EQ(server.exitStatus(), 0);
}

TEST_F(McpPeerTest, AntigravityServerAnnouncesItsHost) {
  auto agent = makeAgent(true);
  std::vector<bool> loads;
  // Each change of hostLoaded is recorded here, to show that it flipped exactly once.
  agent->hostLoadChanged = [&](bool loaded) { loads.push_back(loaded); };
  McpServer server(queue, agent->socketPath(),
                   toolsFile("antigravity-tools.json", "antigravity-tools.json"));
  ASSERT_TRUE(server.call(1, "initialize", initializeParams()).contains("result"));
  server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  ASSERT_TRUE(server.call(2, "tools/list", json::object()).contains("result"));
  // The announcement reaches the endpoint over the socket at its own pace. The loop waits up to
  // 2000 × 5 ms = 10 s and runs the queue each time, so receive can handle it.
  for (int i = 0; i < 2000 && !agent->hostLoaded(); ++i) {
    queue.runUntilIdle();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(agent->hostLoaded());
  // There is exactly one true. Later announcements within hostLoadedFor only restart the expiry
  // timer and do not call hostLoadChanged again.
  EXPECT_EQ(loads, std::vector<bool>{true});

  json result = server.call(
      3, "tools/call",
      {{"name", "velmira_global_plans"}, {"arguments", {{"connectionId", connection}}}})["result"];
  // Global plans need no workspace in antigravityScope, so after connectionId is erased the page
  // receives empty arguments.
  EXPECT_EQ(result["structuredContent"], json({{"ok", true}, {"path", "/a/b"}}));
  EXPECT_EQ(pageCalls.back(),
            json({{"name", "tavik_global_plans"}, {"arguments", json::object()}}));
  result = server.call(
      4, "tools/call",
      {{"name", "velmira_project_context"},
       {"arguments",
        {{"connectionId", connection}, {"threadId", "t"}, {"projectId", "p"}}}})["result"];
  // No connect ever bound thread "t", and this fixture sets no workspaceProject, so
  // antigravityScope finds no folder to check.
  EXPECT_EQ(result["structuredContent"],
            json({{"ok", false}, {"error", "PROJECT_MATCH_REQUIRED"}}));
  EXPECT_EQ(server.exitStatus(), 0);
}

// Installs what each host is given: the bridge files (the built server and the bundle's tool
// lists), then for the control agent the plugin's MCP configuration, as its installer writes it.
class BridgeInstaller final : public DesktopAgentInstaller {
 public:
  Task<void> prepare(DesktopAgentPaths paths) override {
    // Writes the bridge files. For the control endpoint it also writes the plugin's .mcp.json,
    // whose velmira_desktop entry the test later starts the server from.
    DesktopAgentInstallation::prepareBridge(paths);
    if (!paths.antigravity) {
      const fs::path plugin = paths.root / "marketplace/plugin";
      fs::create_directories(plugin);
      DesktopAgent::write(codexPluginFiles(paths, "1.0.0").mcp, plugin / ".mcp.json");
    }
    co_return;
  }
  void stop() override {}
};

// Another user's item where earlier versions had the agent sockets, in the shared /tmp, keeps
// neither agent from listening, and each host reaches its agent through what is installed for
// it: the plugin's configuration, and Antigravity's entry, which an earlier version wrote with
// that path and which is rewritten. The home is long, so the sockets lie beyond what a socket
// address holds, and the server reaches them through their folder.
TEST_F(McpPeerTest, AnotherUsersItemAtTheFormerSocketPathKeepsNoHostAway) {
  // Giving an item to nobody with lchown needs privileges that only this check allows.
  VELMIRA_NEED(testing::canSwitchUser(), "root (items of another user)");
  const fs::path real = fs::canonical(dir.path());
  // The 120-character folder name makes the socket path longer than sun_path, as the EXPECT_GT
  // below confirms.
  const fs::path home = real / std::string(120, 'h');
  fs::create_directory(home);
  testing::writeFile(real / "machine-id", "4c4c4544004d3510804bb4c04f4d3233\n");
  // newAgent receives this folder as its resources, so prepareBridge finds the server and both
  // tools lists where it copies them from.
  fs::create_directories(real / "Resources/Agent");
  fs::copy_file(
      buildPath("VELMIRA_BUILD_DIR", "Velmira.app/Contents/Resources/Agent/velmira-project-mcp"),
      real / "Resources/Agent/velmira-project-mcp");
  for (const char* list : {"agent-tools.json", "antigravity-tools.json"})
    fs::copy_file(buildPath("VELMIRA_SOURCE_DIR", "bundle") / list,
                  real / "Resources/Agent" / list);
  // Serves as Antigravity's configuration folder through the bundle info, and as the target of the
  // "link" item.
  ASSERT_EQ(::mkdir((real / "gemini").c_str(), 0700), 0);
  bundle.info["VelmiraAntigravityConfigDirectory"] = (real / "gemini").string();
  // A name of the test's own, so that the former path in the shared /tmp is too.
  bundle.bundleIdentifier = "test.velmira.former-socket." + Uuid::random().string();
  fs::path former;
  // Removes the former item even when an ASSERT leaves the test early. It holds a reference to
  // `former`, so it removes the latest value.
  struct Removed {
    fs::path& at;
    ~Removed() {
      if (!at.empty()) fs::remove_all(at);
    }
  } removed{former};

  // Each kind of item is tried against both endpoints. The item is created once per kind, by
  // whichever endpoint comes first, and removed after both have run.
  for (const std::string kind : {"folder", "link", "file"}) {
    for (const bool antigravity : {true, false}) {
      SCOPED_TRACE(kind + (antigravity ? " (Antigravity)" : " (control)"));
      auto agent = newAgent(antigravity, {.temporaryFolder = {home, {real / "machine-id"}}},
                            std::make_shared<BridgeInstaller>(), real / "Resources");
      EXPECT_GT(agent->socketPath().size(), sizeof(sockaddr_un::sun_path));
      former = fs::path(agent->formerSocketPaths().at(0)).parent_path();
      // symlink_status also counts a link as existing, so the second endpoint reuses the first
      // endpoint's item instead of failing to create it.
      if (!fs::exists(fs::symlink_status(former))) {
        if (kind == "folder") {
          ASSERT_EQ(::mkdir(former.c_str(), 0700), 0);
        }
        if (kind == "link") fs::create_directory_symlink(real / "gemini", former);
        if (kind == "file") testing::writeFile(former, "");
        // lchown changes the item itself, not a link's target, so the folder, the link and the
        // file are all owned by nobody.
        ASSERT_EQ(::lchown(former.c_str(), testing::kNobody, testing::kNobody), 0);
      }
      connect(*agent);
      ASSERT_FALSE(connection.empty());

      json entry;
      if (antigravity) {
        // An entry that still points the server at the former socket path. registerServer is
        // expected to rewrite the arguments while keeping the user's tools settings.
        const json earlier = {{"command", agent->toolExecutable().string()},
                              {"args",
                               {"--socket", agent->formerSocketPaths().at(0), "--tools",
                                (agent->bin() / "antigravity-tools.json").string()}},
                              {"tools", {{"velmira_connect", {{"eager", true}}}}}};
        testing::writeFile(real / "gemini/mcp_config.json",
                           json{{"mcpServers", {{"velmira_antigravity", earlier}}}}.dump());
        testing::FakeUserDefaults defaults;
        AntigravityConfiguration configuration(defaults, bundle, home);
        ASSERT_NO_THROW(
            configuration.registerServer({agent->toolExecutable(), agent->bin(),
                                          agent->socketPath(), agent->formerSocketPaths()},
                                         true));
        entry = parseJson(testing::readFile(real / "gemini/mcp_config.json"))
                    .value_or(json())["mcpServers"]["velmira_antigravity"];
        EXPECT_EQ(entry["tools"], earlier["tools"]);  // the user's settings stay
      } else {
        entry = parseJson(testing::readFile(agent->paths().root / "marketplace/plugin/.mcp.json"))
                    .value_or(json())["mcpServers"]["velmira_desktop"];
      }
      ASSERT_TRUE(entry["command"].is_string() && entry["args"].is_array()) << entry;
      // Starts the server exactly as the host would from the installed entry. That socket argument
      // has to reach the endpoint even though the socket path is too long for a socket address.
      McpServer server(queue, entry["command"].get<std::string>(),
                       entry["args"].get<std::vector<std::string>>());
      ASSERT_TRUE(server.call(1, "initialize", initializeParams()).contains("result"));
      server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
      const json result = server.call(
          2, "tools/call", {{"name", "velmira_connections"}, {"arguments", json::object()}});
      EXPECT_EQ(result["result"]["structuredContent"]["connections"][0]["connectionId"], connection)
          << result;
      EXPECT_EQ(server.exitStatus(), 0);
      // This agent stops before the next iteration makes another agent with the same paths.
      agent->stop();
    }
    // Deletes the item so the next kind can be created fresh at the same place.
    fs::remove_all(former);
  }
}

}  // namespace
}  // namespace velmira
