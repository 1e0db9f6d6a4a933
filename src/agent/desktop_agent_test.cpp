/*
 * Tests DesktopAgent against a ManualQueue, a fake bundle and FakeInstaller: the paths it derives
 * from bundle info and the environment, how connect checks ids, installs and pairs, what
 * disconnect, stop and destruction do to the socket, and which socket folders or stale files it
 * refuses. Each test builds an agent, wraps its coroutine tasks with `start`, and drives them by
 * running the queue, reading results from an Outcome. Socket requests come from a second thread
 * through DesktopAgentWire::request while the main thread pumps the queue, because the agent
 * answers on that queue.
 */
#include "agent/desktop_agent.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/agent_protocol.h"
#include "common/app_identity.h"
#include "common/desktop_error.h"
#include "common/manual_queue.h"
#include "common/sha256.h"
#include "common/uuid.h"
#include "testing/as_user.h"
#include "testing/listening_socket.h"
#include "testing/platform/fakes.h"
#include "testing/prerequisites.h"
#include "testing/pump.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Installs nothing; a test may hold it at work (`hold`) or make it fail.
class FakeInstaller final : public DesktopAgentInstaller {
 public:
  // Counts runs and records the paths it was given; with `hold` set it parks on a gate until
  // `release`, so a test can act while an installation is still in progress, and `fail` throws
  // only after that wait.
  Task<void> prepare(DesktopAgentPaths paths) override {
    ++runs;
    seen = paths;
    if (hold) {
      // A fresh OneShot on every held run, so each run waits on its own gate.
      gate = OneShot<Unit>();
      co_await gate;
    }
    if (fail) throw std::runtime_error("installation failed");
  }
  void stop() override { ++stops; }
  void release() { gate.resume(Unit{}); }

  int runs = 0;
  int stops = 0;
  bool hold = false;
  bool fail = false;
  OneShot<Unit> gate;
  DesktopAgentPaths seen;
};

// Filled by `start` once the task ends: `done` is set either way, then exactly one of `value` or
// `error`.
template <typename T>
struct Outcome {
  std::optional<T> value;
  std::optional<DesktopError> error;
  bool done = false;
};

template <typename T>
std::shared_ptr<Outcome<T>> start(Task<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  // Index 1 of the variant carries the task's value and index 0 its exception.
  spawn<T>(std::move(task), [outcome](std::variant<std::exception_ptr, T> result) {
    outcome->done = true;
    if (result.index() == 1) {
      outcome->value = std::get<1>(std::move(result));
      return;
    }
    // DesktopError is kept as thrown; any other std::exception becomes a DesktopError named
    // "foreign" with its message, so tests can still compare errors.
    try {
      std::rethrow_exception(std::get<0>(result));
    } catch (const DesktopError& e) {
      outcome->error = e;
    } catch (const std::exception& e) {
      outcome->error = DesktopError("foreign", e.what());
    }
  });
  return outcome;
}

class AgentTest : public ::testing::Test {
 protected:
  // Points the agent directory and the socket folder into the test's temporary directory, so tests
  // can inspect the socket folder and change its permissions; the resources path is empty.
  std::unique_ptr<DesktopAgent> make(bool antigravity) {
    bundle.info["VelmiraAgentDirectory"] = (dir / "Agent").string();
    return std::make_unique<DesktopAgent>(queue, bundle, fs::path(), antigravity, installer,
                                          DesktopAgentOptions{.socketFolder = dir / "sockets"});
  }

  std::string connect(DesktopAgent& agent, const std::string& library = "L",
                      const std::string& binding = "B") {
    // Runs the queue only until idle, so the connect must finish without any outside event; on
    // failure the expectation shows the error's message and the helper returns an empty string.
    auto outcome = start(agent.connect(library, binding));
    queue.runUntilIdle();
    EXPECT_TRUE(outcome->value) << (outcome->error ? outcome->error->message() : "pending");
    return outcome->value.value_or("");
  }

  DesktopError connectFailure(DesktopAgent& agent, const std::string& library,
                              const std::string& binding) {
    auto outcome = start(agent.connect(library, binding));
    queue.runUntilIdle();
    EXPECT_TRUE(outcome->error);
    // On success it returns DesktopError("none", "connected"), so comparing it with any expected
    // error fails.
    return outcome->error.value_or(DesktopError("none", "connected"));
  }

  // A request from a client on its own thread, while the main queue runs here.
  json overSocket(DesktopAgent& agent, const json& request) {
    json reply;
    bool finished = false;
    // The blocking request runs off the main thread, since the agent can accept and answer only
    // while the main thread pumps the queue.
    std::thread client([&] {
      try {
        reply = DesktopAgentWire::request(request, agent.socketPath());
      } catch (const std::exception& e) {
        reply = e.what();
      }
      // `finished` is set through the queue, so only the main thread ever writes or reads it.
      queue.post([&] { finished = true; });
    });
    EXPECT_TRUE(testing::pumpUntil(
        queue, [&] { return finished; }, 60s))
        << "no reply";
    client.join();
    queue.runUntilIdle();  // the client's post, before `finished` goes
    return reply;
  }

  testing::TempDir dir;
  ManualQueue queue;
  testing::FakeBundleInfo bundle;
  std::shared_ptr<FakeInstaller> installer = std::make_shared<FakeInstaller>();
};

TEST_F(AgentTest, PathsFollowTheBundleAndTheUser) {
  bundle.info["VelmiraAgentDirectory"] = "/srv/agent";
  bundle.info["VelmiraAgentHostDirectory"] = "/srv/codex";
  bundle.bundleIdentifier = "app.example";
  const DesktopAgent control(queue, bundle, "/srv/Resources", false, installer);
  const DesktopAgent antigravity(queue, bundle, "/srv/Resources", true, installer);
  // In the user's temporary folder; where earlier versions had it in /tmp is remembered.
  const std::string digits = sha256Hex(sha256("app.example")).substr(0, 12);
  const std::string folder = (userTemporaryFolderPath() / ("agent-" + digits)).string();
  const std::string former = "/tmp/velmira-agent-" + std::to_string(::getuid()) + "-" + digits;
  EXPECT_EQ(control.socketPath(), folder + "/control.sock");
  EXPECT_EQ(antigravity.socketPath(), folder + "/antigravity.sock");
  // The /tmp location carries the user id as well as the same digits.
  EXPECT_EQ(control.formerSocketPaths(), std::vector{former + "/control.sock"});
  EXPECT_EQ(antigravity.formerSocketPaths(), std::vector{former + "/antigravity.sock"});
  EXPECT_EQ(control.toolExecutable(), "/srv/agent/bin/velmira-project-mcp");
  EXPECT_EQ(antigravity.toolExecutable(), "/srv/agent/bin/velmira-antigravity-mcp");
  EXPECT_EQ(control.paths().hostDirectory, fs::path("/srv/codex"));
  EXPECT_EQ(antigravity.paths().resources, fs::path("/srv/Resources"));

  // With no bundle info and no identifier, the agent falls back to XDG_DATA_HOME for bin, has no
  // host directory, and names its socket folder after kFallbackApplicationIdentifier.
  bundle.info = json::object();
  bundle.bundleIdentifier.reset();
  ::setenv("XDG_DATA_HOME", "/srv/data", 1);
  const DesktopAgent fallback(queue, bundle, fs::path(), false, installer);
  ::unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(fallback.bin(), "/srv/data/Velmira Native/Agent/bin");
  {
    // The default below a home reached through a link names the real home.
    const fs::path real = fs::canonical(dir.path());
    fs::create_directories(real / "var/home/u");
    fs::create_directory_symlink(real / "var/home", real / "home");
    // HOME reaches the user's folder through the `home` link to var/home, yet the expected bin
    // names the resolved path.
    testing::ScopedEnvironment home("HOME", (real / "home/u").c_str());
    const DesktopAgent linked(queue, bundle, fs::path(), false, installer);
    EXPECT_EQ(linked.bin(), real / "var/home/u/.local/share/Velmira Native/Agent/bin");
  }
  EXPECT_FALSE(fallback.paths().hostDirectory);
  EXPECT_EQ(fs::path(fallback.socketPath()).parent_path(),
            userTemporaryFolderPath() /
                ("agent-" + sha256Hex(sha256(kFallbackApplicationIdentifier)).substr(0, 12)));
}

TEST_F(AgentTest, ConnectChecksIdsAndPairsOnce) {
  auto agent = make(false);
  const std::string longest(200, 'x');
  // Empty ids and ids of 201 characters are rejected with a default DesktopError; 200 characters
  // is still accepted below.
  for (const auto& [library, binding] : std::vector<std::pair<std::string, std::string>>{
           {"", "B"}, {"L", ""}, {longest + "x", "B"}, {"L", longest + "x"}}) {
    EXPECT_EQ(connectFailure(*agent, library, binding), DesktopError());
  }
  // The rejections happen before any installation and before the socket folder is created.
  EXPECT_EQ(installer->runs, 0);
  EXPECT_FALSE(fs::exists(dir / "sockets"));

  const std::string first = connect(*agent, longest, "B");
  EXPECT_TRUE(Uuid::parse(first));
  EXPECT_EQ(first, Uuid::parse(first)->string());  // upper case
  // The same library and binding give back the same id without a second installation.
  EXPECT_EQ(connect(*agent, longest, "B"), first);
  EXPECT_EQ(installer->seen.socketPath, agent->socketPath());
  struct stat info {};
  ASSERT_EQ(::lstat(agent->socketPath().c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  // The socket folder is created with mode 0700 exactly.
  EXPECT_EQ(::stat((dir / "sockets").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);

  // Only this library with this binding is the same pairing.
  const std::string rebound = connect(*agent, longest, "B2");
  EXPECT_NE(rebound, first);
  EXPECT_EQ(connect(*agent, longest, "B2"), rebound);
  const std::string second = connect(*agent, "L2", "B2");
  EXPECT_NE(second, rebound);
  // Three distinct pairings, yet the installer ran once.
  EXPECT_EQ(installer->runs, 1);
}

TEST_F(AgentTest, FailedInstallationIsRetriedByTheNextConnect) {
  auto agent = make(false);
  installer->fail = true;
  // A failed installation leaves the agent neither paired nor listening, and the next connect runs
  // prepare again, hence two runs.
  EXPECT_EQ(connectFailure(*agent, "L", "B"),
            DesktopError(ErrorName::OperationError, AgentMessage::ConnectionFailed));
  EXPECT_FALSE(agent->paired());
  EXPECT_FALSE(agent->listening());
  installer->fail = false;
  connect(*agent);
  EXPECT_EQ(installer->runs, 2);
  EXPECT_TRUE(agent->listening());
}

TEST_F(AgentTest, ConnectOvertakenDuringTheInstallationIsRevoked) {
  auto agent = make(false);
  installer->hold = true;
  // Both connects wait on one held installation; when it ends only the later one is paired and the
  // earlier one is revoked.
  auto first = start(agent->connect("L", "B1"));
  auto second = start(agent->connect("L", "B2"));
  queue.runUntilIdle();
  EXPECT_FALSE(first->done);
  installer->release();
  queue.runUntilIdle();
  EXPECT_EQ(first->error, DesktopError(ErrorName::AbortError, AgentMessage::PairingRevoked));
  ASSERT_TRUE(second->value);
  EXPECT_EQ(agent->connectionID(), second->value);
  EXPECT_EQ(installer->runs, 1);

  // A stop during an installation revokes the connect that waits on it.
  agent->stop();
  // `hold` is still set, so this connect parks in a second prepare; the second stop calls the
  // installer's stop again, giving two stops in all, and the waiting connect is revoked once the
  // installation ends.
  auto third = start(agent->connect("L", "B3"));
  queue.runUntilIdle();
  agent->stop();
  EXPECT_EQ(installer->stops, 2);
  installer->release();
  queue.runUntilIdle();
  EXPECT_EQ(third->error, DesktopError(ErrorName::AbortError, AgentMessage::PairingRevoked));
}

TEST_F(AgentTest, DisconnectKeepsTheSocketAnsweringAndStopRemovesIt) {
  auto agent = make(false);
  // Answers every tool call alike, so the test observes only whether the agent lets the call
  // through.
  agent->execute = [](std::string, json, std::string, std::string) -> Task<json> {
    co_return json{{"ok", true}};
  };
  const std::string connection = connect(*agent);
  const json call = {{"name", "tavik_status"}, {"arguments", {{"connectionId", connection}}}};
  EXPECT_EQ(overSocket(*agent, call), json({{"ok", true}}));

  // After disconnect the socket still answers, but with CONNECTION_DISABLED instead of running the
  // call.
  agent->disconnect();
  EXPECT_EQ(overSocket(*agent, call), json({{"ok", false}, {"error", "CONNECTION_DISABLED"}}));

  agent->stop();
  // Stop removes the socket file but keeps its folder; the next connect installs again and binds a
  // new socket.
  EXPECT_FALSE(fs::exists(fs::symlink_status(agent->socketPath())));
  EXPECT_TRUE(fs::exists(dir / "sockets"));
  connect(*agent);
  EXPECT_EQ(installer->runs, 2);
  EXPECT_TRUE(fs::exists(fs::symlink_status(agent->socketPath())));
}

TEST_F(AgentTest, CallsInFlightWhenTheEndpointGoesAreDisabled) {
  auto agent = make(false);
  OneShot<json> page;
  bool called = false;
  // The call stays suspended on `page` until the test resumes it, so the agent can be destroyed
  // while the call is in flight.
  agent->execute = [&](std::string, json, std::string, std::string) -> Task<json> {
    called = true;
    co_return co_await page;
  };
  const std::string connection = connect(*agent);
  const std::string path = agent->socketPath();
  json reply;
  std::thread client([&] {
    reply = DesktopAgentWire::request(
        {{"name", "x"}, {"arguments", {{"connectionId", connection}}}}, path);
  });
  EXPECT_TRUE(testing::pumpUntil(
      queue, [&] { return called; }, 60s))
      << "the call never came";
  // Destroying the agent removes the socket at once, and a call that completes afterwards still
  // gets CONNECTION_DISABLED rather than its own result.
  agent.reset();
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
  page.resume(json{{"ok", true}});
  client.join();
  EXPECT_EQ(reply, json({{"ok", false}, {"error", "CONNECTION_DISABLED"}}));
}

// Leaves a socket file with no listener behind it.
void bindStaleSocket(const fs::path& path) {
  // Closed at once: the file stays, as after a crash.
  ASSERT_TRUE(testing::bindUnixSocket(path.native()));
}

TEST_F(AgentTest, StaleSocketOfThisUserIsReplacedAndAnythingElseRefused) {
  auto agent = make(false);
  fs::create_directory(dir / "sockets");
  fs::permissions(dir / "sockets", fs::perms::owner_all);
  // A leftover socket owned by this user in a 0700 folder is replaced and the connect succeeds.
  bindStaleSocket(agent->socketPath());
  connect(*agent);
  EXPECT_TRUE(agent->listening());
  agent->stop();

  testing::writeFile(agent->socketPath(), "not a socket");
  // A regular file at the socket path is refused with a default DesktopError.
  EXPECT_EQ(connectFailure(*agent, "L", "B"), DesktopError());
  fs::remove(agent->socketPath());

  VELMIRA_NEED(testing::canSwitchUser(), "root (to give a socket away)");
  bindStaleSocket(agent->socketPath());
  ASSERT_EQ(::lchown(agent->socketPath().c_str(), testing::kNobody, testing::kNobody), 0);
  // A stale socket owned by another user is refused and left in place.
  EXPECT_EQ(connectFailure(*agent, "L", "B"), DesktopError());
  EXPECT_TRUE(fs::exists(fs::symlink_status(agent->socketPath())));
}

TEST_F(AgentTest, SocketFolderThatIsNotPrivateIsRefusedAndNotRepaired) {
  const DesktopError refused(ErrorName::NotAllowedError, AgentMessage::ConnectionFailed);
  // A relative path is refused; missing levels of an absolute path are created, each with mode
  // 0700.
  EXPECT_THROW(DesktopAgent::directory("relative/folder"), DesktopError);
  DesktopAgent::directory(dir / "a" / "b");
  EXPECT_EQ(fs::status(dir / "a").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(dir / "a" / "b").permissions() & fs::perms::all, fs::perms::owner_all);

  auto agent = make(false);
  fs::create_directory(dir / "sockets");
  fs::permissions(dir / "sockets", fs::perms::owner_all | fs::perms::group_read |
                                       fs::perms::group_exec | fs::perms::others_read |
                                       fs::perms::others_exec);
  // A socket folder that group and others can read is refused with NotAllowedError, and its mode
  // is left as it was.
  EXPECT_EQ(connectFailure(*agent, "L", "B"), refused);
  EXPECT_FALSE(agent->paired());
  EXPECT_EQ(fs::status(dir / "sockets").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "sockets", fs::perms::owner_all);
  VELMIRA_NEED(testing::canSwitchUser(), "root (to give a folder away)");
  ASSERT_EQ(::chown((dir / "sockets").c_str(), testing::kNobody, testing::kNobody), 0);
  // A 0700 folder owned by another user is refused too.
  EXPECT_EQ(connectFailure(*agent, "L", "B"), refused);
}

// The sockets lie in the user's temporary folder: another user's folder, link or file on the
// way there (where a ~/.cache of the user's leads into a shared folder) refuses the connect,
// and nothing of the agent's goes into it.
TEST_F(AgentTest, AnotherUsersItemAboveTheSocketFolderRefusesTheConnect) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (items of another user)");
  const DesktopError refused(ErrorName::NotAllowedError, AgentMessage::ConnectionFailed);
  const fs::path real = fs::canonical(dir.path());
  testing::writeFile(real / "machine-id", "4c4c4544004d3510804bb4c04f4d3233\n");
  bundle.info["VelmiraAgentDirectory"] = (real / "Agent").string();
  // The temporary folder is derived from this home and machine-id file, keeping the test away from
  // the real user's folders.
  const DesktopAgentOptions options{.temporaryFolder = {real / "home", {real / "machine-id"}}};
  // "none" is the control case: with nothing foreign in the way, the connect succeeds and the
  // socket lands two levels below the derived temporary folder.
  for (const std::string kind : {"folder", "link", "file", "none"}) {
    SCOPED_TRACE(kind);
    fs::remove_all(real / "home");
    fs::remove_all(real / "theirs");
    fs::create_directories(real / "home/.cache");
    // Mode 0777 is set again with chmod, because mkdir's mode is reduced by the umask.
    ASSERT_EQ(::mkdir((real / "theirs").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((real / "theirs").c_str(), 0777), 0);
    ASSERT_EQ(::chown((real / "theirs").c_str(), testing::kNobody, testing::kNobody), 0);
    const fs::path velmira = real / "home/.cache/velmira";
    if (kind == "folder") fs::rename(real / "theirs", velmira);
    if (kind == "link") fs::create_directory_symlink(real / "theirs", velmira);
    if (kind == "file") testing::writeFile(velmira, "");
    if (kind != "none") {
      // lchown changes the owner of the link itself rather than that of the folder it points to.
      ASSERT_EQ(::lchown(velmira.c_str(), testing::kNobody, testing::kNobody), 0);
    }
    DesktopAgent agent(queue, bundle, fs::path(), false, installer, options);
    if (kind == "none") {
      connect(agent);
      EXPECT_TRUE(fs::is_socket(agent.socketPath()));
      EXPECT_EQ(fs::path(agent.socketPath()).parent_path().parent_path(),
                userTemporaryFolder(options.temporaryFolder));
      continue;
    }
    EXPECT_EQ(connectFailure(agent, "L", "B"), refused);
    EXPECT_FALSE(agent.listening());
    // Nothing may have been created in the other user's folder, whether it is reached directly or
    // through the link.
    for (const auto& theirs : {real / "theirs", velmira}) {
      if (fs::is_directory(theirs)) {
        EXPECT_TRUE(fs::is_empty(theirs)) << theirs;
      }
    }
  }
}

TEST_F(AgentTest, JsonFileWriterReplacesTheFileSortedWithEscapedSlashes) {
  const fs::path file = dir / "plugin.json";
  testing::writeFile(file, "old");
  fs::permissions(file, fs::perms::all);
  // Keys come out sorted and each '/' is written as "\/", replacing the old content.
  DesktopAgent::write({{"z", 1}, {"a", "./.mcp.json"}}, file);
  EXPECT_EQ(testing::readFile(file), "{\"a\":\".\\/.mcp.json\",\"z\":1}");
  // The result has mode 0600 even though the old file was open to all.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Only the one file remains in the directory, so no temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  // A missing parent folder throws std::system_error rather than being created.
  EXPECT_THROW(DesktopAgent::write(json::object(), dir / "missing" / "x.json"), std::system_error);
}

}  // namespace
}  // namespace velmira
