// A scripted stand-in for velmira-ai-stdio, for the companion client's tests. It takes the
// companion's command line, reads request lines and answers from "companion-scenario.json"
// beside the path it was started as; it appends what it saw to "companion-record.jsonl" there:
// {"argv": [...]} first, then {"line": text} for each line, then {"eof": true}.
//
// Scenario: {action: step or [step, ...]} (a list is used in turn, its last step repeats);
// a missing action answers {"phase": "connected", "authenticated": true}. A step:
//   "snapshot": object          the success reply {"id", "ok": true, "snapshot"}
//   "reply": object             this reply object, with "id" added
//   "padTo": n                  pads the reply (a "pad" text in the snapshot) to n bytes
//   "raw": text                 these bytes instead of a reply
//   "fill": n                   n bytes of "x" without a line feed instead of a reply
//   "hold": true                the reply waits until the next request line has arrived
//   "noReply": true             no reply
//   "waitForEof": true          reads to the end of input first, then replies
//   "exit": code                exits at once (before replying)
//   "closeInputAfterMs": n      after replying, reads nothing for n ms, closes standard input,
//                               and exits 0 n ms later
// At the end of input it exits with status 0 (after sending held replies).
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "testing/input_lines.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json scenario = json::object();
fs::path recordPath;
std::map<std::string, std::size_t> counts;
std::vector<std::string> held;

void writeAll(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(0);
    }
    done += static_cast<std::size_t>(n);
  }
}

void record(const json& entry) {
  std::ofstream out(recordPath, std::ios::app | std::ios::binary);
  out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

void drainToEof() {
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

std::string replyLine(const json& step, const std::string& id) {
  json reply;
  if (step.contains("reply")) {
    reply = step["reply"];
    reply["id"] = id;
  } else {
    reply = {{"id", id},
             {"ok", true},
             {"snapshot",
              step.value("snapshot", json{{"phase", "connected"}, {"authenticated", true}})}};
  }
  std::string line = reply.dump();
  if (step.contains("padTo") && reply.contains("snapshot")) {
    const std::size_t target = step["padTo"].get<std::size_t>();
    reply["snapshot"]["pad"] = "";
    const std::size_t base = reply.dump().size();
    if (target > base) reply["snapshot"]["pad"] = std::string(target - base, 'p');
    line = reply.dump();
  }
  return line + "\n";
}

void handle(const std::string& line) {
  record({{"line", line}});
  for (const auto& reply : held) writeAll(reply);
  held.clear();
  const json request = json::parse(line, nullptr, false);
  if (!request.is_object() || !request.contains("id") || !request["id"].is_string()) return;
  const std::string action = request.value("action", "");
  const std::string id = request["id"].get<std::string>();
  json step = json::object();
  if (auto it = scenario.find(action); it != scenario.end()) {
    if (it->is_array() && !it->empty())
      step = (*it)[std::min(counts[action]++, it->size() - 1)];
    else if (it->is_object())
      step = *it;
  }
  if (step.contains("exit")) std::_Exit(step["exit"].get<int>());
  if (step.value("noReply", false)) return;
  if (step.contains("raw")) return writeAll(step["raw"].get<std::string>());
  if (step.contains("fill")) return writeAll(std::string(step["fill"].get<std::size_t>(), 'x'));
  const std::string reply = replyLine(step, id);
  if (step.value("hold", false)) return held.push_back(reply);
  if (step.value("waitForEof", false)) {
    drainToEof();
    record({{"eof", true}});
    writeAll(reply);
    std::_Exit(0);
  }
  writeAll(reply);
  if (step.contains("closeInputAfterMs")) {
    const auto pause = std::chrono::milliseconds(step["closeInputAfterMs"].get<int>());
    std::this_thread::sleep_for(pause);
    ::close(0);
    std::this_thread::sleep_for(pause);
    std::_Exit(0);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code error;
  const fs::path folder = fs::absolute(argv[0], error).parent_path();
  recordPath = folder / "companion-record.jsonl";
  std::ifstream in(folder / "companion-scenario.json", std::ios::binary);
  if (in) {
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    scenario = json::parse(text, nullptr, false);
    if (!scenario.is_object()) scenario = json::object();
  }
  json args = json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  record({{"argv", args}});

  velmira::testing::forEachInputLine(handle);
  record({{"eof", true}});
  for (const auto& reply : held) writeAll(reply);
  return 0;
}
