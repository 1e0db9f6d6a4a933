// The link against the scripted fake app-server: real pipes and a real child, virtual time.
#include "companion/tavik_codex_rpc.h"

#include <gtest/gtest.h>

#include <variant>

#include "common/creation_error.h"
#include "common/manual_queue.h"
#include "companion/companion_texts.h"
#include "testing/codex_peers.h"
#include "testing/pump.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using nlohmann::json;
namespace text = companion_text;

struct Outcome {
  bool done = false;
  json result;
  std::string error;
  std::string cause;  // a CreationError's
};

void failWith(Outcome& outcome, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CreationError& e) {
    outcome.error = e.message();
    outcome.cause = e.cause();
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
}

struct LinkTest : ::testing::Test {
  void launch(const json& scenario) {
    record = testing::writeFakeScenario(dir.path(), scenario);
    link->setNotification([this](const std::string& method, const json& params) {
      notifications.push_back({{"method", method}, {"params", params}});
    });
    link->launch(testing::fakeAppServerPath(), {"app-server"}, {{"CODEX_HOME", dir.path()}},
                 dir.path());
  }

  std::shared_ptr<Outcome> call(const std::string& method, json params = json::object()) {
    auto outcome = std::make_shared<Outcome>();
    spawn<json>(link->call(method, std::move(params)),
                [outcome](std::variant<std::exception_ptr, json> r) {
                  outcome->done = true;
                  if (r.index() == 1)
                    outcome->result = std::get<1>(r);
                  else
                    failWith(*outcome, std::get<0>(r));
                });
    return outcome;
  }

  bool pump(const std::function<bool()>& done) { return testing::pumpUntil(queue, done); }
  bool finished(const std::shared_ptr<Outcome>& o) {
    return pump([&] { return o->done; });
  }
  // The messages the fake received, once `count` have arrived.
  std::vector<json> received(std::size_t count) {
    std::vector<json> messages;
    pump([&] {
      messages = testing::receivedMessages(record);
      return messages.size() >= count;
    });
    return messages;
  }

  void TearDown() override {
    link->stop();
    pump([&] { return !link->childAlive(); });
  }

  testing::TempDir dir;
  ManualQueue queue;
  std::shared_ptr<TavikCodexRPC> link = std::make_shared<TavikCodexRPC>(queue, nullptr);
  std::filesystem::path record;
  std::vector<json> notifications;
};

TEST_F(LinkTest, CallsCountFromOneAndOnlyObjectResultsAnswer) {
  launch({{"methods",
           {{"a", {{"result", {{"x", "1/2"}}}}},
            {"b", {{"result", 5}}},
            {"c", {{"error", {{"code", -32600}, {"message", "no"}}}}}}}});
  auto a = call("a", {{"p", 1}});
  ASSERT_TRUE(finished(a));
  EXPECT_EQ(a->result, (json{{"x", "1/2"}}));
  auto b = call("b");
  auto c = call("c");
  ASSERT_TRUE(finished(b) && finished(c));
  EXPECT_EQ(b->error, text::kLinkRefused);
  EXPECT_EQ(c->error, text::kLinkRefused);
  EXPECT_EQ(b->cause, "app-server answer without a result object");
  EXPECT_EQ(c->cause, R"(app-server error {"code":-32600,"message":"no"})");

  const auto messages = received(3);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], (json{{"id", 1}, {"method", "a"}, {"params", {{"p", 1}}}}));
  EXPECT_EQ(messages[1]["id"], 2);
  EXPECT_EQ(messages[2]["id"], 3);
  for (const auto& m : messages) EXPECT_FALSE(m.contains("jsonrpc"));
}

TEST_F(LinkTest, ACallTimesOutAfterFortySecondsAndItsLateAnswerIsSkipped) {
  launch(
      {{"methods",
        {{"slow",
          {{"noReply", true},
           {"after", {{{"sleepMs", 100}}, {{"send", {{"id", 1}, {"result", json::object()}}}}}}}},
         {"next", {{"result", {{"ok", true}}}}}}}});
  auto slow = call("slow");
  received(1);
  queue.advance(std::chrono::seconds(39));
  EXPECT_FALSE(slow->done);
  queue.advance(std::chrono::seconds(1));
  ASSERT_TRUE(slow->done);
  EXPECT_EQ(slow->error, text::kLinkTimedOut);

  auto next = call("next");  // the late answer for id 1 arrives first and is dropped
  ASSERT_TRUE(finished(next));
  EXPECT_EQ(next->result, (json{{"ok", true}}));
  EXPECT_EQ(received(2)[1]["id"], 2);
}

TEST_F(LinkTest, SplitJoinedAndUnparseableLines) {
  const json first = {{"method", "n/one"}, {"params", {{"k", "v"}}}};
  const json second = {{"method", "n/two"}, {"params", 7}};
  launch({{"methods",
           {{"go",
             {{"noReply", true},
              {"after",
               {{{"together", {first, second}}},
                {{"raw", "not json\n[1,2]\n"}},
                {{"send", {{"method", "n/three"}}}},
                {{"send", {{"id", 1}, {"result", {{"long", std::string(3000, 'y')}}}}},
                 {"chunks", 3}}}}}}}}});
  auto go = call("go");
  ASSERT_TRUE(finished(go));
  EXPECT_EQ(go->result["long"].get<std::string>().size(), 3000u);
  ASSERT_EQ(notifications.size(), 3u);
  EXPECT_EQ(notifications[0], (json{{"method", "n/one"}, {"params", {{"k", "v"}}}}));
  EXPECT_EQ(notifications[1], (json{{"method", "n/two"}, {"params", json::object()}}));
  EXPECT_EQ(notifications[2], (json{{"method", "n/three"}, {"params", json::object()}}));
}

TEST_F(LinkTest, ServerRequestsAreAnsweredAndGrantNothing) {
  const auto request = [](json id, const char* method) {
    return json{{"id", id}, {"method", method}, {"params", json::object()}};
  };
  launch(
      {{"onStart",
        {{{"together",
           {request(7, "item/commandExecution/requestApproval"),
            request("s-1", "item/fileChange/requestApproval"),
            request(8, "item/permissions/requestApproval"), request("x1", "tool/requestUserInput"),
            request(9, "item/tool/requestUserInput"),
            request("u", "account/chatgptAuthTokens/refresh"), request(10, "anything/else")}}}}}});
  const auto replies = received(7);
  ASSERT_EQ(replies.size(), 7u);
  const json denied = {{"code", -32601}, {"message", text::kNotGranted}};
  EXPECT_EQ(replies[0], (json{{"id", 7}, {"result", {{"decision", "decline"}}}}));
  EXPECT_EQ(replies[1], (json{{"id", "s-1"}, {"result", {{"decision", "decline"}}}}));
  EXPECT_EQ(replies[2],
            (json{{"id", 8}, {"result", {{"permissions", json::object()}, {"scope", "turn"}}}}));
  EXPECT_EQ(replies[3], (json{{"id", "x1"}, {"result", {{"answers", json::object()}}}}));
  EXPECT_EQ(replies[4], (json{{"id", 9}, {"result", {{"answers", json::object()}}}}));
  EXPECT_EQ(replies[5], (json{{"id", "u"}, {"error", denied}}));
  EXPECT_EQ(replies[6], (json{{"id", 10}, {"error", denied}}));
  EXPECT_TRUE(notifications.empty());
}

TEST_F(LinkTest, OutputPastTheCapStopsTheLink) {
  // The line ends within the cap's reach of its chunk but the link stops all the same: the cap
  // counts the bytes of a chunk before its lines are split off.
  launch({{"methods",
           {{"big",
             {{"noReply", true},
              {"after",
               {{{"raw", "{\"method\":\"n/early\"}\n"}},
                {{"fill", TavikCodexRPC::kOutputCap - 100}},
                {{"raw", std::string(200, 'y') + "\n"}},
                {{"send", {{"method", "n/late"}}}}}}}}}}});
  auto big = call("big");
  ASSERT_TRUE(finished(big));
  EXPECT_EQ(big->error, text::kLinkInterrupted);
  EXPECT_FALSE(link->running());
  EXPECT_TRUE(pump([&] { return !link->childAlive(); }));  // terminated
  ASSERT_EQ(notifications.size(), 1u);
  EXPECT_EQ(notifications[0]["method"], "n/early");
}

TEST_F(LinkTest, AChildThatExitsFailsTheWaitingCall) {
  launch({{"methods", {{"last", {{"noReply", true}, {"after", {{{"exit", 3}}}}}}}}});
  auto last = call("last");
  ASSERT_TRUE(finished(last));
  EXPECT_EQ(last->error, text::kLinkInterrupted);
  auto after = call("after");
  ASSERT_TRUE(after->done);
  EXPECT_EQ(after->error, text::kLinkStopped);
}

TEST_F(LinkTest, StopFailsWaitingCallsAndTerminatesTheChild) {
  launch({{"methods", {{"wait", {{"noReply", true}}}}}});
  auto wait = call("wait");
  received(1);
  link->stop();
  ASSERT_TRUE(wait->done);
  EXPECT_EQ(wait->error, text::kLinkInterrupted);
  EXPECT_TRUE(pump([&] { return !link->childAlive(); }));
  EXPECT_THROW(link->send({{"method", "x"}}), CreationError);
}

}  // namespace
}  // namespace velmira
