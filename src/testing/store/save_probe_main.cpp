// save_probe: one save through the store's page operations, run as its own process so that
// tests can kill it or make its system calls fail from outside (strace) at any point. FOLDER is
// granted first (as the picker grants it), then TARGET in it is saved.
//
//   save_probe FOLDER TARGET NEW-CONTENT PLAN
//
// PLAN is "chunks:C" (Base64 chunks of C bytes), "text:C" (text chunks of C bytes),
// "reuse:N" or "clone-reuse:N" (the first N new bytes, then the old bytes from N to the old
// size reused, then the rest of the new content). Any failed request is followed by an abort.
// The save proper starts after a getppid() call, which tests use as the marker of where the
// save's own system calls begin. Prints one JSON object: {"replies": [...], "open": Bool}.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

#include "common/base64.h"
#include "common/desktop_error.h"
#include "common/manual_queue.h"
#include "common/task.h"
#include "store/desktop_files.h"
#include "store/linux_bookmarks.h"
#include "testing/platform/fakes.h"
#include "testing/store/desktop_files_doubles.h"

namespace velmira {
namespace {

using nlohmann::json;
using Outcome = std::variant<std::exception_ptr, json>;

struct Probe : testing::DesktopFilesDoubles {
  json replies = json::array();
  std::string token;

  // Runs `task` to its end, background work included.
  Outcome finish(Task<json> task) {
    std::optional<Outcome> outcome;
    spawn<json>(std::move(task), [&outcome](Outcome result) { outcome = std::move(result); });
    while (!outcome) queue.runBackground();
    return std::move(*outcome);
  }

  // A writable grant of `folder`, as the picker makes it.
  json grant(const std::string& folder) {
    std::optional<Outcome> outcome;
    spawn<json>(files.pick(json::array({"directory", true, nullptr}), window),
                [&outcome](Outcome result) { outcome = std::move(result); });
    panel.finish(std::filesystem::path(folder));
    if (!outcome || outcome->index() != 1) throw std::runtime_error("the folder was not granted");
    return std::get<1>(*outcome);
  }

  // Records the reply; answers its value, or none when it failed.
  std::optional<json> record(std::string_view operation, const json& args) {
    try {
      json value;
      if (operation == "finish-write") {
        auto outcome = finish(files.finishWrite(args));
        if (outcome.index() == 0) std::rethrow_exception(std::get<0>(outcome));
        value = std::get<1>(outcome);
      } else {
        value = files.perform(std::string(operation), args);
      }
      replies.push_back(replyValue(value));
      return value;
    } catch (...) {
      replies.push_back(replyFromException(std::current_exception()));
      return std::nullopt;
    }
  }

  bool send(std::string_view operation, json data) {
    return record(operation, json::array({token, std::move(data)})).has_value();
  }
};

int run(const std::string& folder, const std::string& target, const std::string& content,
        const std::string& plan) {
  const auto colon = plan.find(':');
  const std::string mode = plan.substr(0, colon);
  const std::size_t step = std::stoul(plan.substr(colon + 1));
  Probe probe;
  const json root = probe.grant(folder);
  const json handle = descriptor(root["grant"], {target}, FileKind::File, target);
  struct stat old {};
  if (::stat((folder + "/" + target).c_str(), &old) != 0) return 1;
  const auto oldSize = static_cast<std::size_t>(old.st_size);
  const std::string version = FileIdentity::of(old).version();

  ::getppid();  // marker: the save starts here
  const auto begun = probe.record("begin-write", json::array({handle, mode == "clone-reuse"}));
  bool ok = begun.has_value();
  if (ok) probe.token = (*begun)["token"];
  std::size_t at = 0;
  if (ok && (mode == "reuse" || mode == "clone-reuse")) {
    ok = step == 0 || probe.send("write-text-chunk", content.substr(0, step));
    at = step;
    while (ok && at < oldSize) {
      const auto range =
          json::object({{"offset", at}, {"length", oldSize - at}, {"version", version}});
      const auto moved = probe.record("reuse-write-range", json::array({probe.token, range}));
      ok = moved.has_value();
      if (ok) at += moved->get<std::size_t>();
    }
  }
  const std::size_t chunk = (mode == "chunks" || mode == "text") ? step : 1 << 20;
  for (; ok && at < content.size(); at += chunk) {
    const std::string piece = content.substr(at, chunk);
    ok = mode == "chunks" ? probe.send("write-chunk", base64Encode(piece))
                          : probe.send("write-text-chunk", piece);
  }
  if (begun && (!ok || !probe.record("finish-write", json::array({probe.token, true}))))
    probe.record("finish-write", json::array({probe.token, false}));

  const std::string report =
      json::object({{"replies", probe.replies}, {"open", probe.files.hasOpenWrites()}}).dump() +
      "\n";
  return ::write(1, report.data(), report.size()) == ssize_t(report.size()) ? 0 : 1;
}

}  // namespace
}  // namespace velmira

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: save_probe FOLDER TARGET NEW-CONTENT PLAN\n";
    return 64;
  }
  std::ifstream in(argv[3], std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return velmira::run(argv[1], argv[2], content, argv[4]);
}
