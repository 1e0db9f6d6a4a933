// A TavikCodexConnection on virtual time whose Codex child is the scripted fake app-server.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/manual_queue.h"
#include "common/shared_settings.h"
#include "companion/candidate_lifecycle.h"
#include "companion/tavik_codex_connection.h"
#include "testing/codex_peers.h"
#include "testing/platform/fakes.h"
#include "testing/pump.h"
#include "testing/temp_dir.h"

namespace velmira::testing {

inline const nlohmann::json kChatGPTAccount = {
    {"account", {{"type", "chatgpt"}, {"email", "user@example.com"}}}};

struct EngineFixture : ::testing::Test {
  // The helper is a shell script holding only a shebang line, made executable (0755), so the
  // context gets a runnable program that does nothing.
  EngineFixture() {
    std::filesystem::create_directories(accountHome);
    writeFile(helper, "#!/bin/sh\n");
    ::chmod(helper.c_str(), 0755);
  }

  void makeEngine() {
    // The lambdas below capture `this`, so changing browserAnswer, codex or portsFree after
    // makeEngine still steers the engine's later calls.
    CompanionEngineContext context{queue,
                                   root,
                                   helper,
                                   accountHome,
                                   defaults,
                                   [this](const std::string& url) {
                                     opened.push_back(url);
                                     // Every address the engine opens is kept in `opened`, in
                                     // order, and gets browserAnswer as its result.
                                     return browserAnswer;
                                   },
                                   lifecycle};
    TavikCodexOptions options;
    options.locateCodex = [this] { return codex; };
    options.loginPortsAvailable = [this] { return portsFree; };
    options.wallClock = &clock;
    options.userHome = "/home/tester";
    options.passedEnvironment = passed;
    engine = std::make_unique<TavikCodexConnection>(context, std::move(options));
  }

  // The scenario goes into accountHome, and `record` becomes the file the fake appends to.
  void scenario(const nlohmann::json& s) { record = writeFakeScenario(accountHome, s); }

  nlohmann::json snapshot() const { return engine->snapshot(); }
  std::string phase() const { return snapshot()["phase"]; }
  std::string detail() const { return snapshot()["detail"]; }

  bool pump(const std::function<bool()>& done) { return pumpUntil(queue, done); }
  // Pumps until the engine reaches `wanted` (and answers whether it did).
  bool reach(const std::string& wanted) {
    return pump([&] { return phase() == wanted; });
  }
  std::vector<nlohmann::json> records() const { return readFakeRecords(record); }
  std::vector<nlohmann::json> messages() const { return receivedMessages(record); }
  // Each "start" record stands for one child the fake launched and carries its pid, which
  // finishEngine waits on.
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : records())
      if (r.value("event", "") == "start") out.push_back(r);
    return out;
  }
  // Messages the fake received with this method.
  std::vector<nlohmann::json> sent(const std::string& method) const {
    std::vector<nlohmann::json> out;
    for (const auto& m : messages())
      if (m.value("method", "") == method) out.push_back(m);
    return out;
  }
  // Signal 0 sends nothing and only checks the pid; kill fails once the process no longer exists.
  bool childGone(int pid) { return ::kill(pid, 0) != 0; }

  // Ends the engine and its children and forgets the fake's record, for the next case.
  void finishEngine() {
    // Shutdown comes first, then the fixture pumps until every started child has exited, so the
    // next case never meets a child left from this one.
    if (engine) engine->shutdown();
    for (const auto& s : starts()) {
      const int pid = s["pid"];
      pump([&] { return childGone(pid); });
    }
    engine.reset();
    // Removing the record file makes the next case's reads start empty.
    std::filesystem::remove(record);
    defaults.values.clear();
    opened.clear();
  }

  void TearDown() override { finishEngine(); }

  TempDir dir;
  ManualQueue queue;
  FakeUserDefaults defaults;
  CandidateLifecycle lifecycle;
  // A fixed starting wall time makes any time the engine reads the same on every run.
  ManualWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'769'850'902))};
  std::filesystem::path root = dir / "session-5D2C8A50-6E2B-4B71-9C1B-3B1A2F0E9D11";
  std::filesystem::path accountHome = dir / "account";
  std::filesystem::path helper = dir / "velmira-creation-context";
  // The fake stands in for the CLI; setting this to none makes locateCodex report no Codex.
  std::optional<std::filesystem::path> codex = fakeAppServerPath();
  std::map<std::string, std::string> passed = {{"TMPDIR", "/tmp/passed"}};
  bool portsFree = true;
  bool browserAnswer = true;
  std::vector<std::string> opened;
  // This is the same path writeFakeScenario answers, so finishEngine can remove it even when
  // scenario() never ran.
  std::filesystem::path record = accountHome / "fake-record.jsonl";
  std::unique_ptr<TavikCodexConnection> engine;
};

}  // namespace velmira::testing
