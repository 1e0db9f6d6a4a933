// The endpoints against the real peer on the other end of their sockets: the built
// velmira-project-mcp, driven over its standard input and output as an AI host drives it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "agent/desktop_agent.h"
#include "common/json.h"
#include "common/manual_queue.h"
#include "common/unique_fd.h"
#include "testing/codex_peers.h"
#include "testing/platform/fakes.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace velmira {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

class NullInstaller final : public DesktopAgentInstaller {
 public:
  Task<void> prepare(DesktopAgentPaths) override { co_return; }
  void stop() override {}
};

fs::path buildPath(const char* variable, const fs::path& tail) {
  const char* root = std::getenv(variable);
  return root != nullptr ? fs::path(root) / tail : fs::path();
}

// One velmira-project-mcp child with pipes on its standard input and output. Every wait pumps
// the main queue, so the endpoint answers while the test waits for the server.
class McpServer {
 public:
  McpServer(ManualQueue& queue, const std::string& socket, const fs::path& tools) : queue_(queue) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const std::string program =
        buildPath("VELMIRA_BUILD_DIR", "Velmira.app/Contents/Resources/Agent/velmira-project-mcp");
    const std::string toolsPath = tools.string();
    const char* argv[] = {program.c_str(), "--socket",        socket.c_str(),
                          "--tools",       toolsPath.c_str(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, const_cast<char**>(argv),
                      environ) != 0) {
      throw std::runtime_error("spawn " + program);
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
  }

  ~McpServer() {
    if (pid_ > 0) ::kill(pid_, SIGKILL), exitStatus();
  }

  void send(const json& message) {
    const std::string line = jsonCompact(message) + "\n";
    ASSERT_EQ(::write(input_.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // The next line the server writes, or null after 20 s.
  json next() {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        const std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return parseJson(line).value_or(json("unparsable: " + line));
      }
      pollfd ready{output_.get(), POLLIN, 0};
      queue_.runUntilIdle();
      if (::poll(&ready, 1, 2) > 0) {
        char chunk[65536];
        const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
        if (n <= 0) return nullptr;
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return nullptr;
  }

  json call(int id, const std::string& method, const json& params) {
    send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return next();
  }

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
    bundle.info["VelmiraAgentDirectory"] = (dir / "Agent").string();
  }

  std::unique_ptr<DesktopAgent> makeAgent(bool antigravity) {
    auto agent = std::make_unique<DesktopAgent>(
        queue, bundle, fs::path(), antigravity, std::make_shared<NullInstaller>(),
        DesktopAgentOptions{.socketFolder = dir / "sockets"});
    agent->execute = [this](std::string name, json arguments, std::string,
                            std::string) -> Task<json> {
      pageCalls.push_back({{"name", name}, {"arguments", arguments}});
      if (name == "tavik_status") co_return json{{"ok", true}, {"enabled", true}};
      co_return json{{"ok", true}, {"path", "/a/b"}};
    };
    spawn<std::string>(agent->connect("L", "B"),
                       [this](std::variant<std::exception_ptr, std::string> r) {
                         if (r.index() == 1) connection = std::get<1>(r);
                       });
    queue.runUntilIdle();
    return agent;
  }

  fs::path toolsFile(const std::string& bundleName, const std::string& installedName) {
    const fs::path target = dir / installedName;
    fs::copy_file(buildPath("VELMIRA_SOURCE_DIR", "bundle") / bundleName, target);
    return target;
  }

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
  ASSERT_TRUE(server.call(1, "initialize", initializeParams()).contains("result"));
  server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});

  json result = server.call(
      2, "tools/call", {{"name", "velmira_connections"}, {"arguments", json::object()}})["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"]["connections"][0]["connectionId"], connection);

  result = server.call(3, "tools/call",
                       {{"name", "velmira_provide"},
                        {"arguments", {{"connectionId", connection}, {"q", 1}}}})["result"];
  EXPECT_EQ(result["isError"], false);
  EXPECT_EQ(result["structuredContent"], json({{"ok", true}, {"path", "/a/b"}}));
  EXPECT_EQ(pageCalls.back(), json({{"name", "tavik_provide"}, {"arguments", {{"q", 1}}}}));

  result = server.call(
      4, "tools/call",
      {{"name", "velmira_provide"}, {"arguments", {{"connectionId", "stale"}}}})["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["structuredContent"], json({{"ok", false}, {"error", "PAIRING_REVOKED"}}));

  agent->stop();  // nobody listens any more
  result = server.call(
      5, "tools/call",
      {{"name", "velmira_provide"}, {"arguments", {{"connectionId", connection}}}})["result"];
  EXPECT_EQ(result["isError"], true);
  EXPECT_EQ(result["content"][0]["text"], "VELMIRA_DESKTOP_NOT_CONNECTED");
  EXPECT_EQ(server.exitStatus(), 0);
}

TEST_F(McpPeerTest, AntigravityServerAnnouncesItsHost) {
  auto agent = makeAgent(true);
  std::vector<bool> loads;
  agent->hostLoadChanged = [&](bool loaded) { loads.push_back(loaded); };
  McpServer server(queue, agent->socketPath(),
                   toolsFile("antigravity-tools.json", "antigravity-tools.json"));
  ASSERT_TRUE(server.call(1, "initialize", initializeParams()).contains("result"));
  server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  ASSERT_TRUE(server.call(2, "tools/list", json::object()).contains("result"));
  for (int i = 0; i < 2000 && !agent->hostLoaded(); ++i) {
    queue.runUntilIdle();
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(agent->hostLoaded());
  EXPECT_EQ(loads, std::vector<bool>{true});

  json result = server.call(
      3, "tools/call",
      {{"name", "velmira_global_plans"}, {"arguments", {{"connectionId", connection}}}})["result"];
  EXPECT_EQ(result["structuredContent"], json({{"ok", true}, {"path", "/a/b"}}));
  EXPECT_EQ(pageCalls.back(),
            json({{"name", "tavik_global_plans"}, {"arguments", json::object()}}));
  result = server.call(
      4, "tools/call",
      {{"name", "velmira_project_context"},
       {"arguments",
        {{"connectionId", connection}, {"threadId", "t"}, {"projectId", "p"}}}})["result"];
  EXPECT_EQ(result["structuredContent"],
            json({{"ok", false}, {"error", "PROJECT_MATCH_REQUIRED"}}));
  EXPECT_EQ(server.exitStatus(), 0);
}

}  // namespace
}  // namespace velmira
