// A scripted stand-in for `codex app-server`, for tests. It reads JSON lines on standard input
// and answers from a scenario file; it records its command line, environment, working folder
// and every line it received.
//
// The scenario is the first of: $VELMIRA_FAKE_SCENARIO, $CODEX_HOME/fake-scenario.json,
// fake-scenario.json beside the path it was started as (argv[0], a link kept as such), and
// beside the real executable. The companion builds the child's environment from scratch, so
// the second and third are the ones its tests use. Without a scenario (and for what a scenario
// leaves out) it answers as the newest tested real CLI (0.177.3) does on a fresh home:
// "initialize" (then the notification "remoteControl/status/changed"), "account/read" with no
// account (0.154.0 answers only its first two members), and any other
// method with -32600 ("Invalid request: unknown variant ..."); a scripted -32601 stands for a
// known method that is not supported.
//
// Scenario (every member optional):
//   "record": path of the record file (JSON lines, appended; default: "fake-record.jsonl"
//             beside the scenario). Records: {"event":"start","pid","argv","env","cwd"},
//             {"event":"line","pid","line"} for each line received, {"event":"eof","pid"}.
//   "onStart": [actions]          run before the first line is read
//   "methods": {method: reply or [reply, ...]}   a list is used in turn, its last one repeats
//       reply: {"result": value} | {"error": {"code","message"}} | {"noReply": true},
//              plus "before": [actions] and "after": [actions] around the reply
//   "notifications": {method: [actions]}        on a notification from the client
//   "responses": [actions]         on each reply from the client to a request of ours
//   "unknownMethod": "error" (default, -32600) | "ignore"
//   "ignoreSigterm": true          SIGTERM is ignored
//   "ignoreEof": true              at the end of input it waits until killed instead of exiting
//   "eofExit": code                the exit status at the end of input (default 0)
// Actions:
//   {"send": object}               one line, written at once
//   {"send": object, "chunks": n}  the same line in n writes, with pauses between them
//   {"together": [objects]}        several lines in one write
//   {"raw": text}                  these bytes exactly (no line feed added)
//   {"fill": n}                    n bytes of "x" without a line feed
//   {"sleepMs": n}                 pause
//   {"exit": code}                 exit now
//   {"hang": true}                 stop reading and wait until killed (or until the process
//                                  that started it, or the scenario's folder, is gone)
//   {"closeOutput": true}          close standard output
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "testing/input_lines.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json scenario = json::object();
std::string recordPath;
std::map<std::string, std::size_t> callCounts;

// Set once the client has closed our standard output. Input is still read to its end, so that
// a client which stops reading before it closes our input still sees the end recorded.
bool outputGone = false;

void writeAll(int fd, const std::string& bytes) {
  if (fd == 1 && outputGone) return;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE && fd == 1) {
        outputGone = true;
        return;
      }
      std::_Exit(70);
    }
    done += static_cast<std::size_t>(n);
  }
}

void record(json entry) {
  if (recordPath.empty()) return;
  entry["pid"] = ::getpid();
  const std::string line = entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  const int fd = ::open(recordPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  writeAll(fd, line);
  ::close(fd);
}

void pause(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// What a wait for the kill also ends on: the process that started this one going away, and
// the folder of the scenario (a test's temporary folder) being removed. A test that fails
// before it ends its fake then leaves none running; SIGKILL stays the test's own way.
int parentGone = -1;
int scenarioGone = -1;

void watchOwners(const std::optional<fs::path>& scenarioPath, pid_t parent) {
  parentGone = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  // Started by a process that has already gone: nobody could end this one.
  if (parentGone >= 0 && ::getppid() != parent) std::_Exit(0);
  if (!scenarioPath) return;
  scenarioGone = ::inotify_init1(IN_CLOEXEC);
  if (scenarioGone >= 0 &&
      ::inotify_add_watch(scenarioGone, fs::absolute(*scenarioPath).parent_path().c_str(),
                          IN_DELETE_SELF | IN_MOVE_SELF) < 0) {
    ::close(scenarioGone);
    scenarioGone = -1;
  }
}

[[noreturn]] void hang() {
  pollfd watched[] = {{parentGone, POLLIN, 0}, {scenarioGone, POLLIN, 0}};
  for (;;) {
    if (::poll(watched, 2, -1) > 0) std::_Exit(0);
  }
}

void send(const json& message) { writeAll(1, message.dump() + "\n"); }

void run(const json& actions) {
  if (!actions.is_array()) return;
  for (const auto& action : actions) {
    if (action.contains("send")) {
      const std::string line = action["send"].dump() + "\n";
      const std::size_t chunks = action.value("chunks", std::size_t{1});
      if (chunks <= 1) {
        writeAll(1, line);
      } else {
        const std::size_t step = (line.size() + chunks - 1) / chunks;
        for (std::size_t at = 0; at < line.size(); at += step) {
          writeAll(1, line.substr(at, step));
          pause(20);
        }
      }
    } else if (action.contains("together")) {
      std::string lines;
      for (const auto& message : action["together"]) lines += message.dump() + "\n";
      writeAll(1, lines);
    } else if (action.contains("raw")) {
      writeAll(1, action["raw"].get<std::string>());
    } else if (action.contains("fill")) {
      writeAll(1, std::string(action["fill"].get<std::size_t>(), 'x'));
    } else if (action.contains("sleepMs")) {
      pause(action["sleepMs"].get<long>());
    } else if (action.contains("exit")) {
      std::_Exit(action["exit"].get<int>());
    } else if (action.contains("hang")) {
      hang();
    } else if (action.contains("closeOutput")) {
      ::close(1);
    }
  }
}

// What the real server answers (its user agent differs; clients read no member of it).
json defaultInitialize() {
  return {{"userAgent", "velmira-fake-app-server/0.177.3"},
          {"codexHome", std::getenv("CODEX_HOME") ? std::getenv("CODEX_HOME") : ""},
          {"platformFamily", "unix"},
          {"platformOs", "linux"}};
}

// The notification the real server sends once it has answered "initialize".
json remoteControlStatus() {
  return {{"method", "remoteControl/status/changed"},
          {"params",
           {{"status", "disabled"},
            {"serverName", "fake"},
            {"installationId", "fake"},
            {"environmentId", nullptr}}}};
}

void answer(const json& message) {
  const std::string method = message["method"].get<std::string>();
  const json& id = message["id"];
  json reply;
  const auto& methods = scenario.value("methods", json::object());
  if (auto it = methods.find(method); it != methods.end()) {
    if (it->is_array()) {
      if (it->empty()) return;
      const std::size_t n = callCounts[method]++;
      reply = (*it)[std::min(n, it->size() - 1)];
    } else {
      reply = *it;
    }
  } else if (method == "initialize") {
    reply = {{"result", defaultInitialize()},
             {"after", json::array({{{"send", remoteControlStatus()}}})}};
  } else if (method == "account/read") {
    reply = {{"result",
              {{"account", nullptr},
               {"requiresOpenaiAuth", true},
               {"userId", nullptr},
               {"workspaceRouting", nullptr}}}};
  } else if (scenario.value("unknownMethod", std::string("error")) == "ignore") {
    return;
  } else {
    reply = {
        {"error",
         {{"code", -32600}, {"message", "Invalid request: unknown variant `" + method + "`"}}}};
  }
  run(reply.value("before", json::array()));
  if (!reply.value("noReply", false)) {
    json out = {{"id", id}};
    if (reply.contains("error"))
      out["error"] = reply["error"];
    else
      out["result"] = reply.value("result", json::object());
    send(out);
  }
  run(reply.value("after", json::array()));
}

void handle(const std::string& line) {
  record({{"event", "line"}, {"line", line}});
  const json message = json::parse(line, nullptr, false);
  if (!message.is_object()) return;
  const bool hasMethod = message.contains("method") && message["method"].is_string();
  if (hasMethod && message.contains("id")) {
    answer(message);
  } else if (hasMethod) {
    const auto& notes = scenario.value("notifications", json::object());
    if (auto it = notes.find(message["method"].get<std::string>()); it != notes.end()) run(*it);
  } else if (message.contains("id")) {
    run(scenario.value("responses", json::array()));
  }
}

std::optional<fs::path> findScenario(const char* argv0) {
  std::error_code error;
  if (const char* named = std::getenv("VELMIRA_FAKE_SCENARIO"); named && *named)
    return fs::path(named);
  if (const char* home = std::getenv("CODEX_HOME"); home && *home) {
    if (fs::exists(fs::path(home) / "fake-scenario.json", error))
      return fs::path(home) / "fake-scenario.json";
  }
  const fs::path started = fs::absolute(argv0, error).parent_path() / "fake-scenario.json";
  if (fs::exists(started, error)) return started;
  const fs::path real =
      fs::read_symlink("/proc/self/exe", error).parent_path() / "fake-scenario.json";
  if (fs::exists(real, error)) return real;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  const auto path = findScenario(argv[0]);
  if (path) {
    std::ifstream in(*path, std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    scenario = json::parse(text, nullptr, false);
    if (!scenario.is_object()) {
      const char message[] = "fake app-server: bad scenario\n";
      (void)!::write(2, message, sizeof message - 1);
      return 78;
    }
    recordPath = scenario.value("record", (path->parent_path() / "fake-record.jsonl").string());
  }
  if (scenario.value("ignoreSigterm", false)) ::signal(SIGTERM, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  watchOwners(path, parent);

  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  json env = json::object();
  for (char** e = environ; *e; ++e) {
    const char* eq = std::strchr(*e, '=');
    if (eq) env[std::string(*e, static_cast<std::size_t>(eq - *e))] = std::string(eq + 1);
  }
  std::error_code error;
  record({{"event", "start"},
          {"argv", args},
          {"env", env},
          {"cwd", fs::current_path(error).string()}});

  run(scenario.value("onStart", json::array()));

  velmira::testing::forEachInputLine(handle);
  record({{"event", "eof"}});
  if (scenario.value("ignoreEof", false)) hang();
  return scenario.value("eofExit", 0);
}
