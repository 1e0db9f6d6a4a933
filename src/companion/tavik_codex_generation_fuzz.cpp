// A running generation takes the turn's notifications from the Codex child and, at the end,
// the model's final text. The first byte picks the mode: even, the rest is the child's output
// (notification lines, read through the JSON-RPC link); odd, the rest is the model's final text
// of a completed turn whose context was read. Properties, for any input:
// - the phase is "running", "completed" or "failed", and the snapshot keeps its 13 keys;
// - a completed generation's result is the object that the final text holds (as nlohmann reads
//   it), from a final text of at most 1 MiB; "result" appears in the snapshot only then;
// - a completed turn ends the generation: later notifications change nothing.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "common/manual_queue.h"
#include "common/shared_settings.h"
#include "companion/candidate_lifecycle.h"
#include "companion/companion_texts.h"
#include "companion/tavik_codex_connection.h"
#include "companion/tavik_codex_rpc.h"
#include "testing/fuzz_require.h"
#include "testing/platform/fakes.h"

namespace velmira {

namespace {

using fuzzing::require;

}  // namespace

struct TavikCodexConnectionFuzzAccess {
  ManualQueue queue;
  testing::FakeUserDefaults defaults;
  CandidateLifecycle lifecycle;
  ManualWallClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1'769'850'902))};
  std::unique_ptr<TavikCodexConnection> engine;

  // An engine in the middle of a generation on thread "T1", turn "U1" (or any turn when
  // `anyTurn`), as "turn/start" leaves it.
  TavikCodexConnectionFuzzAccess(bool anyTurn, bool inlineContext) {
    CompanionEngineContext context{queue,
                                   "/nonexistent/session",
                                   "/nonexistent/velmira-creation-context",
                                   std::nullopt,
                                   defaults,
                                   [](const std::string&) { return false; },
                                   lifecycle};
    TavikCodexOptions options;
    options.locateCodex = [] { return std::nullopt; };
    options.wallClock = &clock;
    options.userHome = "/nonexistent/home";
    engine = std::make_unique<TavikCodexConnection>(context, std::move(options));
    auto& status = engine->status_;
    status.authenticated = true;
    status.resetForGeneration("req-1", {{"mode", inlineContext ? "turn-input" : "mcp"},
                                        {"bytes", 2},
                                        {"sha256", std::string(64, '0')},
                                        {"accepted", inlineContext}});
    status.inputProvided = inlineContext;
    status.state(phase::kRunning, companion_text::kRunningDetail);
    engine->threadID_ = "T1";
    if (!anyTurn) engine->turnID_ = "U1";
  }

  void receive(const std::string& method, const nlohmann::json& params) {
    engine->receive(method, params);
  }
  const TavikCodexStatus& status() const { return engine->status_; }
};

void check(TavikCodexConnectionFuzzAccess& run) {
  const auto& status = run.status();
  const nlohmann::json snapshot = run.engine->snapshot();
  require(snapshot.is_object() && snapshot.size() == 13, "the snapshot lost its keys");
  (void)snapshot.dump();  // every text in it is valid UTF-8
  const bool completed = status.phase == phase::kCompleted;
  require(completed || status.phase == phase::kRunning || status.phase == phase::kFailed,
          "an unexpected phase");
  require(status.result.has_value() == completed, "a result outside a completed generation");
  require(snapshot["result"].is_null() != completed, "the snapshot's result disagrees");
  if (completed) {
    require(status.finalText.size() <= 1'048'576, "a result from an oversized final text");
    const auto oracle = nlohmann::json::parse(status.finalText, nullptr, false);
    require(oracle.is_object() && oracle == *status.result, "the result is not the final text");
  }
}

}  // namespace velmira

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using velmira::TavikCodexConnectionFuzzAccess;
  if (size == 0) return 0;
  const bool finalTextMode = data[0] & 1;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  TavikCodexConnectionFuzzAccess run((data[0] & 2) != 0, (data[0] & 4) != 0);

  if (finalTextMode) {
    nlohmann::json text = std::string(rest);
    try {
      (void)text.dump();
    } catch (const nlohmann::json::type_error&) {
      return 0;  // the link only ever hands over valid UTF-8
    }
    run.receive("item/completed", {{"threadId", "T1"},
                                   {"turnId", "U1"},
                                   {"item",
                                    {{"type", "mcpToolCall"},
                                     {"server", "tavik"},
                                     {"tool", "tavik_creation_context"},
                                     {"status", "completed"},
                                     {"result", nlohmann::json::object()}}}});
    run.receive("turn/completed",
                {{"threadId", "T1"},
                 {"turnId", "U1"},
                 {"turn",
                  {{"status", "completed"},
                   {"items", {{{"type", "agentMessage"}, {"id", "m1"}, {"text", text}}}}}}});
    velmira::check(run);
    // Nesting is capped at 512 levels; a text with fewer openers cannot reach the cap.
    const auto openers =
        std::count(rest.begin(), rest.end(), '{') + std::count(rest.begin(), rest.end(), '[');
    const auto oracle = nlohmann::json::parse(std::string(rest), nullptr, false);
    if (rest.size() <= 1'048'576 && oracle.is_object() && openers < 512 &&
        rest.find('\0') == std::string_view::npos)
      velmira::require(run.status().phase == velmira::phase::kCompleted,
                       "a final text holding an object did not complete");
    return 0;
  }

  auto link = std::make_shared<velmira::TavikCodexRPC>(run.queue, nullptr);
  std::string endedAs;
  link->setNotification([&](const std::string& method, const nlohmann::json& params) {
    if (!endedAs.empty()) {
      run.receive(method, params);
      velmira::require(run.engine->snapshot().dump() == endedAs,
                       "a notification changed an ended generation");
      return;
    }
    run.receive(method, params);
    velmira::check(run);
    if (run.status().phase != velmira::phase::kRunning) endedAs = run.engine->snapshot().dump();
  });
  link->ingest(rest);
  run.queue.runUntilIdle();
  velmira::check(run);
  return 0;
}
