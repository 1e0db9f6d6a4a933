// Generations against the scripted fake app-server: the checks, the context's delivery, the
// turn's notifications, the result and the time limits on virtual time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/creation_error.h"
#include "common/json.h"
#include "companion/companion_texts.h"
#include "companion/tavik_codex_request.h"
#include "testing/companion/tavik_codex_engine_fixture.h"

namespace velmira {
namespace {

using nlohmann::json;
namespace text = companion_text;

// Lists of the fake's actions. A vector, not a braced json: one json inside braces is a copy
// for some compilers and a one-element array for others.
using Actions = std::vector<json>;

constexpr const char* kRequestID = "req-5D2C8A50-6E2B-4B71-9C1B-3B1A2F0E9D11";

json generationRequest(const char* kind = "role-creation") {
  return {{"kind", kind},
          {"requestId", kRequestID},
          {"goal", "写一个/角色"},
          {"schema", {{"type", "object"}}}};
}

json note(const char* method, json params) {
  params["threadId"] = params.value("threadId", "T1");
  return {{"send", {{"method", method}, {"params", std::move(params)}}}};
}
json contextRead(json result = {{"content", json::array()}}) {
  return note("item/completed", {{"turnId", "U1"},
                                 {"item",
                                  {{"type", "mcpToolCall"},
                                   {"server", "tavik"},
                                   {"tool", "tavik_creation_context"},
                                   {"status", "completed"},
                                   {"error", nullptr},
                                   {"result", std::move(result)}}}});
}
json finalMessage(const std::string& message) {
  return note(
      "item/completed",
      {{"turnId", "U1"}, {"item", {{"type", "agentMessage"}, {"id", "m1"}, {"text", message}}}});
}
json turnCompleted(json turn) { return note("turn/completed", {{"turnId", "U1"}, {"turn", turn}}); }

struct GenerationTest : testing::EngineFixture {
  // Signs in; the turn's start then runs `before` (ahead of its answer) and `after`.
  void connected(const Actions& after, const Actions& before = {}, json extra = json::object()) {
    json methods = {
        {"account/read", {{"result", testing::kChatGPTAccount}}},
        {"thread/start",
         {{"result", {{"thread", {{"id", "T1"}}}, {"model", "gpt-test"}, {"reasoningEffort", 7}}}}},
        {"turn/start",
         {{"result", {{"turn", {{"id", "U1"}}}}},
          {"before", json(before)},
          {"after", json(after)}}},
    };
    methods.update(extra);
    scenario({{"methods", methods}});
    makeEngine();
    engine->connect();
    ASSERT_TRUE(reach("connected"));
  }
  bool turnStarted() {
    return pump([&] { return detail() != text::kRunningDetail || phase() != "running"; });
  }
  std::string refusal(const json& payload) {
    try {
      engine->generate(payload);
    } catch (const CreationError& e) {
      return e.message();
    }
    return "";
  }
};

TEST_F(GenerationTest, ACompletedTurnWithTheContextReadGivesTheResult) {
  connected({note("thread/tokenUsage/updated",
                  {{"turnId", "U1"},
                   {"tokenUsage", {{"total", {{"inputTokens", 10}, {"totalTokens", 12}}}}}}),
             contextRead(), finalMessage(R"({"title":"角色","content":"x/y"})"),
             turnCompleted({{"status", "completed"}})},
            {note("item/agentMessage/delta", {{"itemId", "m1"}, {"delta", "{\"ti"}})});
  engine->generate(generationRequest());
  EXPECT_EQ(phase(), "running");
  EXPECT_EQ(detail(), text::kRunningDetail);
  EXPECT_THROW(engine->generate(generationRequest()), CreationError);  // one at a time
  ASSERT_TRUE(reach("completed"));

  const auto s = snapshot();
  EXPECT_EQ(s["detail"], text::kCompletedDetail);
  EXPECT_EQ(s["result"], (json{{"title", "角色"}, {"content", "x/y"}}));
  EXPECT_EQ(s["requestId"], kRequestID);
  EXPECT_EQ(s["mcpRead"], true);
  EXPECT_EQ(s["contextProvided"], false);
  EXPECT_EQ(s["modelFacts"], (json{{"model", "gpt-test"}, {"reasoningEffort", "unspecified"}}));
  EXPECT_EQ(s["tokenUsage"], (json{{"inputTokens", 10}, {"totalTokens", 12}}));
  EXPECT_EQ(s["progress"]["outputCharacters"], 30);
  EXPECT_EQ(s["progress"]["lastOutputAt"], "2026-01-31T09:15:02Z");
  std::vector<std::string> ids;
  for (const auto& e : s["progress"]["events"]) ids.push_back(e["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"connecting", "submitted", "output-started",
                                           "context-read", "output-completed"}));
  const auto plan = planCreation(generationRequest());
  EXPECT_EQ(s["inputDelivery"], (json{{"mode", "mcp"},
                                      {"bytes", plan.context.size()},
                                      {"sha256", plan.sha256},
                                      {"accepted", false}}));
  EXPECT_FALSE(std::filesystem::exists(root / "request" / "context.json"));

  const auto thread = sent("thread/start").at(0)["params"];
  EXPECT_EQ(thread, (json{{"cwd", (root / "request").native()},
                          {"approvalPolicy", "never"},
                          {"sandbox", "read-only"},
                          {"ephemeral", true},
                          {"developerInstructions", text::kItemInstructions}}));
  const auto turn = sent("turn/start").at(0)["params"];
  EXPECT_EQ(turn, (json{{"threadId", "T1"},
                        {"input", {{{"type", "text"}, {"text", text::kItemPrompt}}}},
                        {"outputSchema", {{"type", "object"}}},
                        {"sandboxPolicy", {{"type", "readOnly"}, {"networkAccess", false}}}}));
  EXPECT_EQ(sent("account/read").back()["params"], (json{{"refreshToken", false}}));

  engine->acknowledge("req-other");
  EXPECT_EQ(phase(), "completed");
  engine->acknowledge(kRequestID);
  EXPECT_EQ(phase(), "connected");
  EXPECT_EQ(detail(), text::kAcknowledgedResultDetail);
  EXPECT_TRUE(snapshot()["result"].is_null());
  EXPECT_TRUE(snapshot()["requestId"].is_null());
  EXPECT_EQ(snapshot()["progress"]["events"].size(), 5u);  // kept until the next generation
  EXPECT_EQ(starts().size(), 1u);                          // the child stays for the next one
}

TEST_F(GenerationTest, TheContextFileIsPrivateWhileTheTurnRuns) {
  connected({}, {}, {{"thread/start", {{"noReply", true}}}});
  engine->generate(generationRequest());
  ASSERT_TRUE(pump([&] { return !sent("thread/start").empty(); }));
  const auto file = root / "request" / "context.json";
  EXPECT_EQ(testing::readFile(file), planCreation(generationRequest()).context);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root / "request"))
    ++entries;
  EXPECT_EQ(entries, 1u);  // no temporary left behind
  engine->cancel();
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(phase(), "cancelled");
  EXPECT_EQ(snapshot()["requestId"], kRequestID);
  engine->acknowledge(kRequestID);
  EXPECT_EQ(detail(), text::kAcknowledgedNoResultDetail);
}

TEST_F(GenerationTest, Refusals) {
  const auto generateRefusal = [this](const json& payload) { return refusal(payload); };
  scenario({{"methods", {{"account/read", {{"result", {{"account", nullptr}}}}}}}});
  makeEngine();
  EXPECT_EQ(generateRefusal(generationRequest()), text::kNotReady);  // not signed in
  finishEngine();

  connected({}, {}, {{"thread/start", {{"noReply", true}}}});
  json noKind = generationRequest();
  noKind.erase("kind");
  const struct {
    json payload;
    std::string_view message;
  } cases[] = {
      {{{"kind", "poem"}, {"requestId", kRequestID}, {"goal", "g"}}, text::kInvalidKind},
      {{{"kind", "role-creation"}, {"requestId", "req-x"}, {"goal", "g"}}, text::kInvalidRequest},
      {{{"kind", "skill-create"}, {"requestId", kRequestID}, {"goal", "g"}}, text::kInvalidRequest},
      {{{"kind", "role-creation"},
        {"requestId", kRequestID},
        {"goal", "g"},
        {"schema", {{"type", "object"}}},
        {"resources", std::string(kMaximumContextBytes, 'r')}},
       text::kInputTooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(generateRefusal(c.payload), c.message);
  EXPECT_EQ(phase(), "connected");         // a refusal changes nothing
  EXPECT_EQ(generateRefusal(noKind), "");  // a methodology request with its own schema
  EXPECT_EQ(generateRefusal(generationRequest()), text::kNotReady);  // busy
}

TEST_F(GenerationTest, TurnEndings) {
  const std::string longMessage(700, 'e');
  const struct {
    Actions after;
    std::string_view detail;
  } cases[] = {
      {{finalMessage(R"({"a":1})"), turnCompleted({{"status", "completed"}})},
       text::kContextNotRead},
      {{contextRead({{"isError", true}}), finalMessage(R"({"a":1})"),
        turnCompleted({{"status", "completed"}})},
       text::kContextNotRead},
      {{contextRead(), finalMessage("[1,2]"), turnCompleted({{"status", "completed"}})},
       text::kNoUsableResult},
      {{contextRead(), finalMessage("not json"), turnCompleted({{"status", "completed"}})},
       text::kNoUsableResult},
      {{contextRead(), finalMessage("{\"a\":\"" + std::string(1'048'576, 'z') + "\"}"),
        turnCompleted({{"status", "completed"}})},
       text::kNoUsableResult},
      // The read and the final text may arrive only with the completed turn's items.
      {{turnCompleted({{"status", "completed"},
                       {"items",
                        {contextRead()["send"]["params"]["item"],
                         finalMessage(R"({"b":2})")["send"]["params"]["item"]}}})},
       text::kCompletedDetail},
      {{turnCompleted({{"status", "failed"}, {"error", {{"message", "  \n "}}}})},
       text::kInterrupted},
      {{turnCompleted({{"status", "interrupted"}})}, text::kInterrupted},
      {{turnCompleted({{"status", "failed"}, {"error", {{"message", " " + longMessage + "\n"}}}})},
       std::string_view()},
  };
  for (const auto& c : cases) {
    connected(c.after);
    engine->generate(generationRequest());
    ASSERT_TRUE(pump([&] { return phase() != "running"; })) << json(c.after);
    if (c.detail.empty()) {
      EXPECT_EQ(detail(), std::string(text::kInterruptedPrefix) + std::string(600, 'e') +
                              std::string(text::kInterruptedSuffix));
    } else {
      EXPECT_EQ(detail(), c.detail) << json(c.after);
    }
    EXPECT_EQ(snapshot()["result"].is_null(), c.detail != text::kCompletedDetail);
    EXPECT_EQ(snapshot()["requestId"], kRequestID);
    finishEngine();
  }
}

TEST_F(GenerationTest, NotificationsOfAnotherThreadOrTurnAreIgnored) {
  connected({note("turn/completed",
                  {{"threadId", "T0"}, {"turnId", "U1"}, {"turn", {{"status", "completed"}}}}),
             note("turn/completed", {{"turnId", "U0"}, {"turn", {{"status", "completed"}}}}),
             note("thread/tokenUsage/updated",
                  {{"turnId", "U1"}, {"tokenUsage", {{"total", {{"outputTokens", 3}}}}}}),
             note("thread/tokenUsage/updated", {{"turnId", "U1"}, {"tokenUsage", {{"last", 1}}}}),
             note("thread/tokenUsage/updated",
                  {{"turnId", "U1"}, {"tokenUsage", {{"total", {{"totalTokens", 5}}}}}}),
             note("account/updated", json::object())});
  engine->generate(generationRequest());
  ASSERT_TRUE(turnStarted());
  ASSERT_TRUE(pump([&] { return snapshot()["tokenUsage"].contains("totalTokens"); }));
  EXPECT_EQ(phase(), "running");
  EXPECT_EQ(detail(), text::kRunningItemDetail);
  EXPECT_EQ(snapshot()["tokenUsage"], (json{{"totalTokens", 5}}));
}

TEST_F(GenerationTest, TimeLimitsCountFromTheTurnsStart) {
  const struct {
    const char* kind;
    int minutes;
  } cases[] = {{"role-creation", 10}, {"skill-organization", 20}};
  for (const auto& c : cases) {
    connected({});
    engine->generate(generationRequest(c.kind));
    ASSERT_TRUE(turnStarted());
    const int pid = starts().at(0)["pid"];
    queue.advance(std::chrono::seconds(c.minutes * 60 - 1));
    EXPECT_EQ(phase(), "running");
    queue.advance(std::chrono::seconds(1));
    EXPECT_EQ(phase(), "failed");
    EXPECT_EQ(detail(), "本次处理超过 " + std::to_string(c.minutes) +
                            " 分钟，已停止。原有内容保留，可稍后重试。");
    EXPECT_FALSE(engine->link());
    EXPECT_TRUE(pump([&] { return childGone(pid); }));
    finishEngine();
  }
}

// A Codex child that dies while its turn runs (or whose link stops on an output overflow)
// ends the generation at once, not after the time limit; the next connect starts a fresh one.
TEST_F(GenerationTest, AChildThatEndsDuringTheTurnFailsTheGenerationAtOnce) {
  const struct {
    const char* name;
    Actions after;
  } cases[] = {
      {"exit", {{{"exit", 1}}}},
      {"overflow", {{{"fill", TavikCodexRPC::kOutputCap + 1}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connected(c.after);
    engine->generate(generationRequest());
    ASSERT_TRUE(pump([&] { return phase() != "running"; }));
    EXPECT_EQ(phase(), "failed");
    EXPECT_EQ(detail(), text::kLinkInterrupted);
    EXPECT_FALSE(engine->busy());
    EXPECT_FALSE(engine->link());
    EXPECT_FALSE(std::filesystem::exists(root / "request" / "context.json"));
    EXPECT_EQ(snapshot()["requestId"], kRequestID);
    EXPECT_EQ(queue.now().time_since_epoch(), Duration::zero()) << "no virtual time passed";

    engine->connect();
    ASSERT_TRUE(reach("connected"));
    EXPECT_EQ(starts().size(), 2u);
    finishEngine();
  }
}

TEST_F(GenerationTest, PackageOrganisationSendsItsContextInline) {
  connected(
      {turnCompleted({{"status", "completed"},
                      {"items", json::array({finalMessage("{}")["send"]["params"]["item"]})}})});
  engine->generate(generationRequest("skill-organization"));
  ASSERT_TRUE(reach("completed"));
  const auto plan = planCreation(generationRequest("skill-organization"));
  const auto turn = sent("turn/start").at(0)["params"];
  EXPECT_EQ(turn["input"][0]["text"],
            std::string(text::kPackagePrompt) + std::string(text::kInlineSeparator) + plan.context);
  EXPECT_EQ(sent("thread/start").at(0)["params"]["developerInstructions"], plan.instructions());
  EXPECT_EQ(snapshot()["inputDelivery"]["mode"], "turn-input");
  EXPECT_EQ(snapshot()["inputDelivery"]["accepted"], true);
  EXPECT_EQ(snapshot()["contextProvided"], true);
  EXPECT_EQ(snapshot()["progress"]["events"][2]["id"], "context-provided");
}

TEST_F(GenerationTest, StepFailuresBeforeTheTurn) {
  const struct {
    json methods;
    std::string_view detail;
    bool signedIn;
  } cases[] = {
      {{{"account/read",
         {{{"result", testing::kChatGPTAccount}}, {{"result", {{"account", nullptr}}}}}}},
       text::kAccountLost,
       false},
      {{{"thread/start", {{"result", {{"thread", {{"id", 5}}}}}}}}, text::kNoThread, true},
      {{{"turn/start", {{"error", {{"code", 1}, {"message", "quota"}}}}}},
       text::kLinkRefused,
       true},
  };
  for (const auto& c : cases) {
    connected({}, {}, c.methods);
    engine->generate(generationRequest());
    ASSERT_TRUE(pump([&] { return phase() == "failed"; }));
    EXPECT_EQ(detail(), c.detail);
    EXPECT_EQ(snapshot()["authenticated"], c.signedIn);
    EXPECT_FALSE(engine->busy());
    EXPECT_FALSE(std::filesystem::exists(root / "request" / "context.json"));
    finishEngine();
  }
}

// The final text's bound is inclusive: an object of exactly 1,048,576 bytes is the result, one
// byte more is none.
TEST_F(GenerationTest, AFinalTextOfExactlyTheBoundIsAResult) {
  for (const std::size_t bytes : {std::size_t{1'048'576}, std::size_t{1'048'577}}) {
    const std::string text = "{\"a\":\"" + std::string(bytes - 8, 'z') + "\"}";
    ASSERT_EQ(text.size(), bytes);
    connected({contextRead(), finalMessage(text), turnCompleted({{"status", "completed"}})});
    engine->generate(generationRequest());
    ASSERT_TRUE(pump([&] { return phase() != "running"; })) << bytes;
    if (bytes == 1'048'576) {
      EXPECT_EQ(detail(), text::kCompletedDetail);
      EXPECT_EQ(snapshot()["result"]["a"].get_ref<const std::string&>().size(), bytes - 8);
    } else {
      EXPECT_EQ(detail(), text::kNoUsableResult);
      EXPECT_TRUE(snapshot()["result"].is_null());
    }
    finishEngine();
  }
}

// A notification that names no thread is nobody's: not the running turn's end, nor its usage.
TEST_F(GenerationTest, NotificationsWithoutAThreadAreIgnored) {
  const auto unthreaded = [](const char* method, json params) {
    return json{{"send", {{"method", method}, {"params", std::move(params)}}}};
  };
  connected({contextRead(), finalMessage(R"({"a":1})"),
             unthreaded("turn/completed", {{"turnId", "U1"}, {"turn", {{"status", "completed"}}}}),
             unthreaded("thread/tokenUsage/updated",
                        {{"turnId", "U1"}, {"tokenUsage", {{"total", {{"outputTokens", 3}}}}}}),
             note("thread/tokenUsage/updated",
                  {{"turnId", "U1"}, {"tokenUsage", {{"total", {{"totalTokens", 5}}}}}})});
  engine->generate(generationRequest());
  ASSERT_TRUE(turnStarted());
  // Ends at the last notification, or at once should one without a thread end the turn.
  ASSERT_TRUE(pump(
      [&] { return phase() != "running" || snapshot()["tokenUsage"].contains("totalTokens"); }));
  EXPECT_EQ(phase(), "running");
  EXPECT_TRUE(snapshot()["result"].is_null());
  EXPECT_EQ(snapshot()["tokenUsage"], (json{{"totalTokens", 5}}));
}

}  // namespace
}  // namespace velmira
