// The built program, started from a bundle tree of its own as the application starts it.
#include "companion/velmira_ai_stdio.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "common/stop_signals.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "testing/as_user.h"
#include "testing/codex_peers.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::TempDir;

struct RunOutcome {
  int status = -1;
  std::string output;
  std::string errors;
};

// Starts `program` with `arguments` and exactly `environment`, its descriptors 0, 1 and 2 on
// `in`, `out` and `err` (-1: the null device).
pid_t spawnProgram(const fs::path& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, int in, int out, int err) {
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, in, 0);
  ::posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0)
    ::posix_spawn_file_actions_adddup2(&actions, err, 2);
  else
    ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs `program` with `arguments`, feeding `input` from another thread while this one reads
// the outputs, so neither side can fill a pipe and wait on the other.
RunOutcome run(const fs::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment, const std::string& input = "") {
  std::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = spawnProgram(program, arguments, environment, in[0], out[1], err[1]);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);

  std::thread feeder([fd = in[1], &input] {
    std::size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
  RunOutcome outcome;
  const auto drain = [](int fd, std::string& into) {
    char buffer[65536];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) into.append(buffer, n);
    ::close(fd);
  };
  std::thread errors([&] { drain(err[0], outcome.errors); });
  drain(out[0], outcome.output);
  errors.join();
  feeder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return outcome;
}

void copyExecutable(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
  fs::permissions(to, fs::perms(0755));
}

void makePrivate(const fs::path& folder) {
  fs::create_directory(folder);
  fs::permissions(folder, fs::perms(0700));
}

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

std::vector<std::string> loggedEvents(const fs::path& log) {
  std::istringstream in(testing::readFile(log));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line)["event"]);
  return out;
}

// Velmira.app/Contents/{Info.json, Resources/AI/{velmira-ai-stdio, velmira-creation-context}}
// and the data folder's "AI" tree as the application prepares it for one session.
class BundleTree {
 public:
  explicit BundleTree(const fs::path& program = VELMIRA_AI_STDIO, bool namesDataFolder = true)
      : bundle_(dir_ / "Velmira.app"),
        ai_(bundle_ / "Contents" / "Resources" / "AI"),
        data_(namesDataFolder ? dir_ / "data" : dir_ / "xdg" / "Velmira Native"),
        session_("session-" + Uuid::random().string()) {
    fs::create_directories(ai_);
    copyExecutable(program, ai_ / "velmira-ai-stdio");
    copyExecutable(VELMIRA_CREATION_CONTEXT, helper());
    const json info = namesDataFolder ? json{{"VelmiraDataDirectory", data_.native()}}
                                      : json{{"CFBundleIdentifier", "app.velmira.desktop"}};
    testing::writeFile(bundle_ / "Contents" / "Info.json", info.dump());
    fs::create_directories(data_);
    makePrivate(aiData());
    makePrivate(aiData() / "native-sessions");
    makePrivate(aiData() / "owner-sessions");
    makePrivate(aiData() / "owner-sessions" / session_);
    arguments = {"--session-root", root(),        "--helper",         helper(),
                 "--account-home", accountHome(), "--lifecycle-file", lifecycleFile()};
  }

  RunOutcome start(const std::string& input = "") const {
    return startWith({"HOME=" + dir_.path().native(), "XDG_DATA_HOME=" + (dir_ / "xdg").native(),
                      "PATH=/usr/bin:/bin"},
                     input);
  }
  RunOutcome startWith(const std::vector<std::string>& environment,
                       const std::string& input = "") const {
    return run(ai_ / "velmira-ai-stdio", arguments, environment, input);
  }
  // The value given with `flag`.
  std::string value(const std::string& flag) const {
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2)
      if (arguments[i] == flag) return arguments[i + 1];
    return "";
  }

  fs::path dir() const { return dir_.path(); }
  fs::path programFolder() const { return ai_; }
  fs::path aiData() const { return data_ / "AI"; }
  fs::path root() const { return aiData() / "native-sessions" / session_; }
  fs::path helper() const { return ai_ / "velmira-creation-context"; }
  fs::path accountHome() const { return aiData() / "account"; }
  fs::path lifecycleFile() const { return aiData() / "owner-sessions" / session_ / "native.jsonl"; }
  void set(const std::string& flag, const std::string& value) {
    for (std::size_t i = 0; i + 1 < arguments.size(); i += 2) {
      if (arguments[i] == flag) arguments[i + 1] = value;
    }
  }

  std::vector<std::string> arguments;

 private:
  TempDir dir_;
  fs::path bundle_, ai_, data_;
  std::string session_;
};

// Moves a folder away and puts a link to it in its place.
void replaceWithLink(const fs::path& folder) {
  const fs::path real = folder.native() + "-real";
  fs::rename(folder, real);
  fs::create_directory_symlink(real, folder);
}

TEST(VelmiraAIStdio, EveryRefusalIsOneLineAndStatusTwo) {
  const struct {
    const char* name;
    std::function<void(BundleTree&)> change;
  } cases[] = {
      {"nine arguments", [](BundleTree& t) { t.arguments.push_back("/extra"); }},
      {"seven arguments", [](BundleTree& t) { t.arguments.pop_back(); }},
      {"a flag twice, another missing", [](BundleTree& t) { t.arguments[6] = "--helper"; }},
      {"an unknown flag", [](BundleTree& t) { t.arguments[6] = "--log-file"; }},
      {"a relative value", [](BundleTree& t) { t.set("--account-home", "AI/account"); }},
      {"a session folder that exists", [](BundleTree& t) { makePrivate(t.root()); }},
      {"a session name without a UUID",
       [](BundleTree& t) {
         t.set("--session-root", (t.aiData() / "native-sessions" / "session-1234").native());
       }},
      {"a session folder elsewhere",
       [](BundleTree& t) {
         t.set("--session-root", (t.dir() / ("session-" + Uuid::random().string())).native());
       }},
      {"native-sessions through a link",
       [](BundleTree& t) { replaceWithLink(t.aiData() / "native-sessions"); }},
      {"AI as a link", [](BundleTree& t) { replaceWithLink(t.aiData()); }},
      {"AI with mode 0755", [](BundleTree& t) { fs::permissions(t.aiData(), fs::perms(0755)); }},
      {"native-sessions with mode 0750",
       [](BundleTree& t) { fs::permissions(t.aiData() / "native-sessions", fs::perms(0750)); }},
      {"an account home elsewhere",
       [](BundleTree& t) { t.set("--account-home", (t.dir() / "account").native()); }},
      {"an account home that is a link",
       [](BundleTree& t) {
         makePrivate(t.dir() / "account");
         fs::create_directory_symlink(t.dir() / "account", t.accountHome());
       }},
      {"an account home with mode 0755",
       [](BundleTree& t) {
         fs::create_directory(t.accountHome());
         fs::permissions(t.accountHome(), fs::perms(0755));
       }},
      {"a helper copy in another folder",
       [](BundleTree& t) {
         fs::create_directory(t.dir() / "other");
         copyExecutable(t.helper(), t.dir() / "other" / "velmira-creation-context");
         t.set("--helper", (t.dir() / "other" / "velmira-creation-context").native());
       }},
      {"a helper under another name",
       [](BundleTree& t) {
         copyExecutable(t.helper(), t.programFolder() / "creation-context");
         t.set("--helper", (t.programFolder() / "creation-context").native());
       }},
      {"a helper that is a link to the right file",
       [](BundleTree& t) {
         fs::rename(t.helper(), t.dir() / "helper-real");
         fs::create_symlink(t.dir() / "helper-real", t.helper());
       }},
      {"a helper that cannot be executed",
       [](BundleTree& t) { fs::permissions(t.helper(), fs::perms(0644)); }},
      {"a helper with one byte changed",
       [](BundleTree& t) {
         std::string bytes = testing::readFile(t.helper());
         bytes[bytes.size() / 2] ^= 1;
         testing::writeFile(t.helper(), bytes);
       }},
      {"a missing helper", [](BundleTree& t) { fs::remove(t.helper()); }},
      {"a log in another owner folder",
       [](BundleTree& t) {
         makePrivate(t.aiData() / "owner-sessions" / "session-other");
         t.set("--lifecycle-file",
               (t.aiData() / "owner-sessions" / "session-other" / "native.jsonl").native());
       }},
      {"a log with another name",
       [](BundleTree& t) {
         t.set("--lifecycle-file", (t.lifecycleFile().parent_path() / "native.log").native());
       }},
      {"a log that exists", [](BundleTree& t) { testing::writeFile(t.lifecycleFile(), ""); }},
      {"a log folder the application did not make",
       [](BundleTree& t) { fs::remove(t.lifecycleFile().parent_path()); }},
  };
  for (const auto& c : cases) {
    BundleTree tree;
    c.change(tree);
    // A refused start-up takes away what it made: no session folder, no empty log.
    const fs::path root = tree.value("--session-root"), log = tree.value("--lifecycle-file");
    const bool rootBefore = fs::exists(root), logBefore = fs::exists(log);
    const auto outcome = tree.start();
    EXPECT_EQ(outcome.status, 2) << c.name;
    EXPECT_EQ(outcome.errors, "Candidate startup rejected.\n") << c.name;
    EXPECT_EQ(outcome.output, "") << c.name;
    EXPECT_EQ(fs::exists(root), rootBefore) << c.name;
    EXPECT_EQ(fs::exists(log), logBefore) << c.name;
  }
}

// The application names the folders with the links of the data folder's parent resolved; the
// companion derives the same paths from its home, whether HOME or XDG_DATA_HOME is the link.
TEST(VelmiraAIStdio, AHomeReachedThroughALinkIsAccepted) {
  for (const bool throughXdg : {false, true}) {
    BundleTree tree(VELMIRA_AI_STDIO, /*namesDataFolder=*/false);
    const fs::path real = fs::canonical(tree.dir());
    fs::create_directory_symlink(real, real.native() + "-link");
    const std::string linked = real.native() + "-link";
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    if (throughXdg) {
      environment.push_back("HOME=" + real.native());
      environment.push_back("XDG_DATA_HOME=" + linked + "/xdg");
    } else {
      // ~/.local/share/Velmira Native under a home that is a link.
      fs::create_directories(real / ".local" / "share");
      fs::rename(real / "xdg" / "Velmira Native", real / ".local" / "share" / "Velmira Native");
      for (auto& value : tree.arguments) {
        const std::string from = (real / "xdg").native();
        if (value.rfind(from, 0) == 0)
          value = (real / ".local" / "share").native() + value.substr(from.size());
      }
      environment.push_back("HOME=" + linked);
    }
    const auto outcome = tree.startWith(environment);
    EXPECT_EQ(outcome.status, 0) << outcome.errors << (throughXdg ? " (XDG)" : " (HOME)");
    EXPECT_TRUE(fs::exists(fs::path(tree.value("--session-root")) / "cleanup.json"));
    fs::remove(linked);
  }
}

TEST(VelmiraAIStdio, AFolderOfAnotherUserIsRefused) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to give a folder away)");
  for (const char* folder : {"", "native-sessions"}) {
    BundleTree tree;
    ASSERT_EQ(::chown((tree.aiData() / folder).c_str(), 65534, 65534), 0);
    const auto outcome = tree.start();
    EXPECT_EQ(outcome.status, 2) << folder;
    EXPECT_EQ(outcome.errors, "Candidate startup rejected.\n");
  }
}

TEST(VelmiraAIStdio, StartsMakesItsFoldersAndStopsCleanlyAtEndOfInput) {
  for (const bool namesDataFolder : {true, false}) {
    BundleTree tree(VELMIRA_AI_STDIO, namesDataFolder);
    const auto outcome = tree.start();
    EXPECT_EQ(outcome.status, 0) << outcome.errors;
    EXPECT_EQ(outcome.errors, "");
    EXPECT_EQ(outcome.output, "");
    EXPECT_EQ(modeOf(tree.root()), 0700u);
    EXPECT_EQ(modeOf(tree.accountHome()), 0700u);
    EXPECT_EQ(modeOf(tree.accountHome() / "config.toml"), 0600u);
    EXPECT_EQ(testing::readFile(tree.accountHome() / "config.toml"),
              "[features]\nsecret_auth_storage = false\n");
    EXPECT_EQ(modeOf(tree.lifecycleFile()), 0600u);
    EXPECT_EQ(loggedEvents(tree.lifecycleFile()),
              (std::vector<std::string>{"native_start", "login_retained", "owned_runtime_stopped",
                                        "native_exit"}));
    EXPECT_EQ(modeOf(tree.root() / "cleanup.json"), 0600u);
    EXPECT_EQ(json::parse(testing::readFile(tree.root() / "cleanup.json"))["reason"],
              "login-retained");
  }
}

TEST(VelmiraAIStdio, AnExistingAccountHomeIsNotGivenAConfiguration) {
  BundleTree tree;
  makePrivate(tree.accountHome());
  EXPECT_EQ(tree.start().status, 0);
  EXPECT_FALSE(fs::exists(tree.accountHome() / "config.toml"));
}

std::string request(const std::string& id, const std::string& action,
                    const json& payload = nullptr) {
  json r = {{"id", id}, {"action", action}};
  if (!payload.is_null()) r["payload"] = payload;
  return jsonCompact(r) + "\n";
}

TEST(VelmiraAIStdio, ServesTheProtocolThroughItsPipes) {
  BundleTree tree(VELMIRA_AI_STDIO_SCRIPTED);
  const std::string first = Uuid::random().string();
  std::vector<std::string> expected;  // ids that must be answered, in order
  std::string input;
  input += request(first, "status");
  expected.push_back(first);
  input += request(first, "status");  // repeated: dropped
  input += R"({"id":")" + Uuid::random().string() +
           R"(","action":"status","version":2})"
           "\n";
  input += R"({"id":"not-a-uuid","action":"status"})"
           "\n";
  input += "[]\n";
  const std::string refused = Uuid::random().string();
  input += request(refused, "generate", json::array());
  expected.push_back(refused);
  for (int i = 0; i < 254; ++i) {
    const std::string id = Uuid::random().string();
    input += request(id, "status");
    expected.push_back(id);
  }
  input += request(first, "status");  // still among the last 256 accepted
  const std::string evicting = Uuid::random().string();
  input += request(evicting, "cancel");
  expected.push_back(evicting);
  input += request(first, "status");  // the 257th evicted it: accepted again
  expected.push_back(first);

  // A request of exactly 1,048,575 bytes and the next one in the same write.
  json payload = {{"requestId", Uuid::random().string()},
                  {"goal", "Plan"},
                  {"schema", {{"type", "object"}}},
                  {"padding", ""}};
  const std::string big = Uuid::random().string();
  const std::size_t frame = request(big, "generate", payload).size() - 1;
  payload["padding"] = std::string(1048575 - frame, 'p');
  std::string line = request(big, "generate", payload);
  ASSERT_EQ(line.size(), 1048576u);
  const std::string after = Uuid::random().string();
  input += line + request(after, "status");
  expected.push_back(big);
  expected.push_back(after);

  const auto outcome = tree.start(input);
  EXPECT_EQ(outcome.status, 0);
  std::istringstream lines(outcome.output);
  std::vector<json> replies;
  for (std::string reply; std::getline(lines, reply);) replies.push_back(json::parse(reply));
  ASSERT_EQ(replies.size(), expected.size());
  for (std::size_t i = 0; i < replies.size(); ++i) EXPECT_EQ(replies[i]["id"], expected[i]) << i;
  EXPECT_EQ(replies[1]["ok"], false);
  EXPECT_EQ(replies[1]["message"], "Candidate action rejected.");
  EXPECT_EQ(replies[replies.size() - 2]["snapshot"]["phase"], "running");
  EXPECT_EQ(replies.back()["snapshot"]["transport"], "managed-stdio");
  // Sorted keys, "/" not escaped.
  EXPECT_EQ(outcome.output.substr(0, 7), R"({"id":")");

  EXPECT_EQ(json::parse(testing::readFile(tree.root() / "cleanup.json"))["loginRetained"], true);
  EXPECT_EQ(loggedEvents(tree.lifecycleFile()).back(), "native_exit");
}

// The program running with its pipes held open: requests are written one at a time and
// replies read as they come.
class Running {
 public:
  Running(const fs::path& program, const std::vector<std::string>& arguments,
          const std::vector<std::string>& environment) {
    std::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = spawnProgram(program, arguments, environment, in[0], out[1], -1);
    ::close(in[0]);
    ::close(out[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
  }
  ~Running() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // Sends `action` and answers its reply's snapshot (null when none came).
  json ask(const std::string& action, const json& payload = json::object()) {
    const std::string id = Uuid::random().string();
    const std::string line = jsonCompact({{"id", id}, {"action", action}, {"payload", payload}});
    EXPECT_EQ(::write(input_.get(), (line + "\n").data(), line.size() + 1),
              static_cast<ssize_t>(line.size() + 1));
    for (;;) {
      const auto newline = buffer_.find('\n');
      if (newline != std::string::npos) {
        const json reply = json::parse(buffer_.substr(0, newline));
        buffer_.erase(0, newline + 1);
        if (reply["id"] == id) return reply.value("snapshot", json());
        continue;
      }
      char chunk[65536];
      const ssize_t n = ::read(output_.get(), chunk, sizeof chunk);
      if (n <= 0) return json();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Asks for "status" until `done` holds (about 30 s at most).
  json statusUntil(const std::function<bool(const json&)>& done) {
    json snapshot = ask("status");
    for (int i = 0; i < 600 && !snapshot.is_null() && !done(snapshot); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      snapshot = ask("status");
    }
    return snapshot;
  }
  void signal(int number) { EXPECT_EQ(::kill(pid_, number), 0); }
  // The exit status, or 128 + the signal that ended it.
  int wait() {
    if (status_ >= 0) return status_;
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  UniqueFd input_, output_;
  std::string buffer_;
};

// Gone, or a zombie nobody reaps yet.
bool processGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  const std::string stat = testing::readFile("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// A companion in the middle of a generation: signed in (the fake app-server installed as the
// home's ~/.local/bin/codex) and its turn running.
struct Generating {
  explicit Generating(json scenario = json::object()) {
    const fs::path bin = tree.dir() / ".local" / "bin";
    fs::create_directories(bin);
    fs::create_symlink(testing::fakeAppServerPath(), bin / "codex");
    scenario["methods"] = {
        {"account/read", {{"result", {{"account", {{"type", "chatgpt"}, {"email", "a@b.c"}}}}}}},
        {"thread/start", {{"result", {{"thread", {{"id", "T1"}}}}}}},
        {"turn/start", {{"result", {{"turn", {{"id", "U1"}}}}}}},
    };
    testing::writeFile(bin / "fake-scenario.json", scenario.dump());
    companion.emplace(tree.programFolder() / "velmira-ai-stdio", tree.arguments,
                      std::vector<std::string>{"HOME=" + tree.dir().native(),
                                               "XDG_DATA_HOME=" + (tree.dir() / "xdg").native(),
                                               "PATH=/usr/bin:/bin"});
    const auto connected = companion->statusUntil([](const json& s) {
      return s.value("phase", "") != "connecting" && s.value("phase", "") != "disconnected";
    });
    EXPECT_EQ(connected.value("phase", ""), "connected") << connected;
    const json running = companion->ask("generate", {{"kind", "role-creation"},
                                                     {"requestId", Uuid::random().string()},
                                                     {"goal", "写一个角色"},
                                                     {"schema", {{"type", "object"}}}});
    EXPECT_EQ(running.value("phase", ""), "running") << running;
    const auto turn = companion->statusUntil(
        [](const json& s) { return s.value("detail", "") == "AI 正在生成建议…"; });
    EXPECT_EQ(turn.value("detail", ""), "AI 正在生成建议…") << turn;
  }
  fs::path context() const { return tree.root() / "request" / "context.json"; }
  pid_t codexPid() const {
    std::istringstream in(testing::readFile(tree.lifecycleFile()));
    for (std::string line; std::getline(in, line);) {
      const json record = json::parse(line);
      if (record["event"] == "process_start") return record["targetPid"];
    }
    return -1;
  }

  BundleTree tree;
  std::optional<Running> companion;
};

// A request to stop by signal is the end of input: the whole stop sequence runs.
TEST(VelmiraAIStdio, AStopSignalRunsTheStopSequence) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    Generating generating;
    ASSERT_TRUE(fs::exists(generating.context()));
    const pid_t codex = generating.codexPid();
    generating.companion->signal(signal);
    EXPECT_EQ(generating.companion->wait(), 0);
    const auto log = loggedEvents(generating.tree.lifecycleFile());
    for (const char* event : {"process_exit", "login_retained", "owned_runtime_stopped"})
      EXPECT_NE(std::find(log.begin(), log.end(), event), log.end()) << event;
    EXPECT_EQ(log.back(), "native_exit");
    EXPECT_TRUE(fs::exists(generating.tree.root() / "cleanup.json"));
    EXPECT_FALSE(fs::exists(generating.context()));
    EXPECT_TRUE(processGone(codex));
  }
}

// A second request while the stop sequence waits for a Codex child that ignores SIGTERM ends
// the companion at once, and the child with it; one within a second of the first (a session's
// end sends SIGTERM and SIGHUP together) is the same request.
TEST(VelmiraAIStdio, ASecondStopSignalEndsAtOnce) {
  Generating generating(json{{"ignoreSigterm", true}, {"ignoreEof", true}});
  const pid_t codex = generating.codexPid();
  generating.companion->signal(SIGTERM);
  generating.companion->signal(SIGHUP);
  // The stop sequence has begun (the first request was handed over before it logs this): the
  // drain now waits up to 5 s for the child.
  bool begun = false;
  for (int i = 0; i < 6000 && !begun; ++i) {
    const auto log = loggedEvents(generating.tree.lifecycleFile());
    begun = std::find(log.begin(), log.end(), "login_retained") != log.end();
    if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(begun);
  // Past the window in which a signal counts as the first request again, timed from the
  // companion's own handover rather than from the sending, which a busy machine delays.
  std::this_thread::sleep_for(StopSignals::kOneRequest + std::chrono::milliseconds(100));
  generating.companion->signal(SIGINT);
  EXPECT_EQ(generating.companion->wait(), 128 + SIGINT);
  const auto log = loggedEvents(generating.tree.lifecycleFile());
  EXPECT_EQ(std::find(log.begin(), log.end(), "owned_runtime_stopped"), log.end());
  for (int i = 0; i < 200 && !processGone(codex); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(processGone(codex));
}

}  // namespace
}  // namespace velmira
