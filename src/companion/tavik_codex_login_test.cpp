// ChatGPT sign-in and sign-out against the scripted fake app-server, on virtual time.
#include <gtest/gtest.h>

#include "companion/companion_texts.h"
#include "testing/companion/tavik_codex_engine_fixture.h"

namespace velmira {
namespace {

using nlohmann::json;
namespace text = companion_text;

// A sign-in address the engine accepts: the tests below that start a sign-in with it reach
// "waiting-login", unless the ports or the browser refuse.
constexpr const char* kLoginURL = "https://auth.openai.com/oauth/authorize?state=a%2Fb";

// Lists of the fake's actions. A vector, not a braced json: one json inside braces is a copy
// for some compilers and a one-element array for others.
using Actions = std::vector<json>;

// An account/read answer with no account that still asks for sign-in; a first status read that
// gets it ends in "disconnected".
json noAccount() { return {{"result", {{"account", nullptr}, {"requiresOpenaiAuth", true}}}}; }
// An account/read answer that carries the fixture's signed-in account.
json signedIn() { return {{"result", testing::kChatGPTAccount}}; }
// An answer to account/login/start, with `after` as the list of actions the fake performs once it
// has answered; json(after) turns the vector into a JSON array, so the default gives [].
json loginStart(json result, const Actions& after = {}) {
  return {{"result", std::move(result)}, {"after", json(after)}};
}
// An action that makes the fake send a message with a method and params but no id, so the engine
// receives it as a notification.
json notification(const char* method, json params) {
  return {{"send", {{"method", method}, {"params", std::move(params)}}}};
}

// Engine fixture for sign-in: the scenario, the port and browser answers, the virtual queue and
// the record of sent calls and opened addresses.
struct LoginTest : testing::EngineFixture {
  // Connects with no stored account and a sign-in start that answers `start`.
  void connectTo(const json& start, json accountReads = json::array({noAccount()})) {
    // accountReads is a list of account/read answers; the notification cases pass a second,
    // signed-in answer for the check that follows the end of the sign-in.
    scenario({{"methods", {{"account/read", accountReads}, {"account/login/start", start}}}});
    makeEngine();
    // With no stored account, connect goes on to start a sign-in through the scripted start
    // answer.
    engine->connect();
  }
  // One status poll, and its account check run to its end.
  void poll() {
    engine->refreshStatus();
    // A throttled status call starts no check, so the predicate already holds and pump returns at
    // once.
    pump([&] { return !engine->checkingAccount(); });
  }
};

// A first status call with no account only marks the session expired: no sign-in is started and no
// browser is opened.
TEST_F(LoginTest, TheFirstStatusReconnectsSilently) {
  scenario({{"methods", {{"account/read", noAccount()}}}});
  makeEngine();
  engine->refreshStatus();
  ASSERT_TRUE(reach("disconnected"));
  EXPECT_EQ(detail(), text::kLoginExpiredDetail);
  EXPECT_TRUE(sent("account/login/start").empty());
  EXPECT_TRUE(opened.empty());
  engine->refreshStatus();  // once per engine
  // Still one read, so the second status call checked nothing.
  EXPECT_EQ(sent("account/read").size(), 1u);
}

// An account with an email is labelled by it; one without an email gets the fallback label; an
// API-key account and a null account both count as signed out.
TEST_F(LoginTest, AccountAnswers) {
  const struct {
    json account;
    bool signedIn;
    std::string label;
  } cases[] = {
      {{{"type", "chatgpt"}, {"email", "a@b.c"}}, true, "a@b.c"},
      {{{"type", "chatgpt"}}, true, std::string(text::kAccountFallbackLabel)},
      {{{"type", "apiKey"}, {"email", "a@b.c"}}, false, ""},
      {nullptr, false, ""},
  };
  for (const auto& c : cases) {
    scenario({{"methods", {{"account/read", {{"result", {{"account", c.account}}}}}}}});
    makeEngine();
    engine->refreshStatus();
    ASSERT_TRUE(pump([&] { return !engine->busy(); }));
    EXPECT_EQ(phase(), c.signedIn ? "connected" : "disconnected") << c.account;
    EXPECT_EQ(snapshot()["authenticated"], c.signedIn);
    EXPECT_EQ(snapshot()["account"], c.label);
    // The managed-login default is stored exactly when the account read signs the user in.
    EXPECT_EQ(defaults.get("TavikCodexManagedLogin").has_value(), c.signedIn);
    if (c.signedIn) {
      EXPECT_EQ(detail(), text::kConnectedDetail);
    }
    // Each case runs on a fresh scenario and engine.
    finishEngine();
  }
}

// Busy ports fail before any start is sent. Plain http, a non-default port, user info, a longer
// host, or a missing address or login id all leave the address unverified. A refused browser
// fails. An upper-case host with port 443, and the second allowed host, both reach waiting.
TEST_F(LoginTest, SignInStartOutcomes) {
  const struct {
    json answer;
    bool portsFree;
    bool browser;
    std::string phase;
    std::string_view detail;
  } cases[] = {
      {{{"authUrl", kLoginURL}, {"loginId", "L1"}}, false, true, "failed", text::kLoginPortsBusy},
      {{{"authUrl", "http://auth.openai.com/x"}, {"loginId", "L1"}},
       true,
       true,
       "failed",
       text::kLoginURLUnverified},
      {{{"authUrl", "https://auth.openai.com:8443/x"}, {"loginId", "L1"}},
       true,
       true,
       "failed",
       text::kLoginURLUnverified},
      {{{"authUrl", "https://me:pw@auth.openai.com/x"}, {"loginId", "L1"}},
       true,
       true,
       "failed",
       text::kLoginURLUnverified},
      {{{"authUrl", "https://auth.openai.com.evil.example/x"}, {"loginId", "L1"}},
       true,
       true,
       "failed",
       text::kLoginURLUnverified},
      {{{"authUrl", kLoginURL}}, true, true, "failed", text::kLoginURLUnverified},
      {{{"loginId", "L1"}}, true, true, "failed", text::kLoginURLUnverified},
      {{{"authUrl", kLoginURL}, {"loginId", "L1"}}, true, false, "failed", text::kBrowserRefused},
      {{{"authUrl", "https://AUTH.OpenAI.com:443/x"}, {"loginId", "L1"}},
       true,
       true,
       "waiting-login",
       text::kWaitingLoginDetail},
      {{{"authUrl", "https://chatgpt.com/auth"}, {"loginId", "L1"}},
       true,
       true,
       "waiting-login",
       text::kWaitingLoginDetail},
  };
  for (const auto& c : cases) {
    // Fixture answers read by the engine during the next connect: whether the sign-in ports are
    // free and what the browser returns.
    portsFree = c.portsFree;
    browserAnswer = c.browser;
    connectTo(loginStart(c.answer));
    ASSERT_TRUE(pump([&] { return !engine->busy(); }));
    EXPECT_EQ(phase(), c.phase) << c.answer;
    EXPECT_EQ(detail(), c.detail) << c.answer;
    // With the ports busy, account/login/start is never sent.
    EXPECT_EQ(sent("account/login/start").empty(), !c.portsFree);
    if (c.phase == "waiting-login") {
      EXPECT_EQ(opened, std::vector<std::string>{c.answer["authUrl"]});
    }
    // Cancel leads to the same disconnected state from a failed sign-in and from a waiting one.
    engine->cancel();
    EXPECT_EQ(phase(), "disconnected");
    EXPECT_EQ(detail(), text::kCancelledDetail);
    finishEngine();
  }
}

// The second connect comes while the start task is still running and the third while waiting; both
// are ignored, so only one start is sent.
TEST_F(LoginTest, ConnectIsIgnoredWhileBusyOrWaiting) {
  connectTo(loginStart({{"authUrl", kLoginURL}, {"loginId", "L1"}}));
  engine->connect();  // a task runs
  ASSERT_TRUE(reach("waiting-login"));
  engine->connect();
  EXPECT_EQ(sent("account/login/start").size(), 1u);
}

TEST_F(LoginTest, ChecksWhileWaitingAreSpacedAndGiveUpAfterTenMinutes) {
  connectTo(loginStart({{"authUrl", kLoginURL}, {"loginId", "L1"}}));
  ASSERT_TRUE(reach("waiting-login"));
  poll();  // the first check runs at once
  // Two reads: one from connect and one from this poll.
  EXPECT_EQ(sent("account/read").size(), 2u);
  queue.advance(std::chrono::seconds(1));
  poll();
  // Only one second has passed since the last check, so this poll sends no read.
  EXPECT_EQ(sent("account/read").size(), 2u);
  queue.advance(std::chrono::seconds(1));
  poll();
  EXPECT_EQ(sent("account/read").size(), 3u);
  // 1 + 1 + 597 = 599 s since the address was accepted: still within the ten minutes.
  queue.advance(std::chrono::seconds(597));
  poll();
  EXPECT_EQ(phase(), "waiting-login");
  queue.advance(std::chrono::seconds(2));  // 601 s since the address was accepted
  poll();
  EXPECT_EQ(phase(), "failed");
  EXPECT_EQ(detail(), text::kLoginTimedOut);
}

// A completion for another login id is ignored, and a matching success is checked at once.
// account/updated alone also connects. A completion with no login id, or with no success flag,
// fails.
TEST_F(LoginTest, TheLoginIsConfirmedByItsNotifications) {
  const struct {
    Actions after;
    std::string phase;
    std::string_view detail;
  } cases[] = {
      // Another sign-in's end is ignored; this one's success is checked at once.
      {{notification("account/login/completed", {{"loginId", "OTHER"}, {"success", false}}),
        notification("account/login/completed", {{"loginId", "L1"}, {"success", true}})},
       "connected",
       text::kConnectedAfterLoginDetail},
      {{notification("account/updated", json::object())},
       "connected",
       text::kConnectedAfterLoginDetail},
      {{notification("account/login/completed", {{"success", false}})},
       "failed",
       text::kLoginNotCompleted},
      {{notification("account/login/completed", {{"loginId", "L1"}})},
       "failed",
       text::kLoginNotCompleted},
  };
  for (const auto& c : cases) {
    // Each case's notifications come after a 50 ms pause that follows the start answer.
    Actions after = {json{{"sleepMs", 50}}};
    after.insert(after.end(), c.after.begin(), c.after.end());
    connectTo(loginStart({{"authUrl", kLoginURL}, {"loginId", "L1"}}, after),
              json::array({noAccount(), signedIn()}));
    ASSERT_TRUE(reach(c.phase)) << json(c.after);
    EXPECT_EQ(detail(), c.detail);
    finishEngine();
  }
}

// The fake child exits after answering the start. Once its link stops running, a status call fails
// the sign-in at once, without pumping.
TEST_F(LoginTest, AChildThatEndsWhileWaitingEndsTheSignIn) {
  connectTo(loginStart({{"authUrl", kLoginURL}, {"loginId", "L1"}}, Actions{json{{"exit", 0}}}));
  ASSERT_TRUE(reach("waiting-login"));
  ASSERT_TRUE(pump([&] { return !engine->link()->running(); }));
  engine->refreshStatus();
  EXPECT_EQ(phase(), "failed");
  EXPECT_EQ(detail(), text::kLoginInterrupted);
}

TEST_F(LoginTest, CancelWhileWaitingStopsTheChild) {
  connectTo(loginStart({{"authUrl", kLoginURL}, {"loginId", "L1"}}));
  ASSERT_TRUE(reach("waiting-login"));
  // The first child's pid is read before cancel, because cancel drops the link.
  const int pid = starts().at(0)["pid"];
  engine->cancel();
  EXPECT_EQ(phase(), "disconnected");
  EXPECT_EQ(detail(), text::kCancelledDetail);
  // Cancel drops the link at once; the child is reaped afterwards, which the pump below waits for.
  EXPECT_FALSE(engine->link());
  EXPECT_TRUE(pump([&] { return childGone(pid); }));
}

// disconnect shows "disconnecting" at once, then logs out on a second child while the first one
// ends. A success clears the account, the default and the link; an error keeps all three.
TEST_F(LoginTest, SignOutRunsOnAFreshChild) {
  const struct {
    json logout;
    std::string phase;
    std::string_view detail;
  } cases[] = {
      {{{"result", json::object()}}, "disconnected", text::kDisconnectedDetail},
      {{{"error", {{"code", -32603}, {"message", "no keyring"}}}}, "failed", text::kSignOutFailed},
  };
  for (const auto& c : cases) {
    scenario({{"methods", {{"account/read", signedIn()}, {"account/logout", c.logout}}}});
    makeEngine();
    engine->connect();
    ASSERT_TRUE(reach("connected"));
    // Taken before disconnect, which replaces the first child.
    const int first = starts().at(0)["pid"];
    engine->disconnect();
    EXPECT_EQ(phase(), "disconnecting");
    EXPECT_EQ(detail(), text::kDisconnectingDetail);
    ASSERT_TRUE(pump([&] { return !engine->busy(); }));
    EXPECT_EQ(phase(), c.phase);
    EXPECT_EQ(detail(), c.detail);
    EXPECT_EQ(starts().size(), 2u);
    EXPECT_TRUE(pump([&] { return childGone(first); }));
    const bool confirmed = c.phase == "disconnected";
    EXPECT_EQ(snapshot()["authenticated"], !confirmed);
    EXPECT_EQ(defaults.get("TavikCodexManagedLogin").has_value(), !confirmed);
    // The link is dropped only after a confirmed logout; a failed one keeps it.
    EXPECT_EQ(engine->link() == nullptr, confirmed);
    finishEngine();
  }
}

// Without a connect or any account read, disconnect still launches a child and sends exactly one
// logout.
TEST_F(LoginTest, SignOutWhileSignedOutStillLogsOut) {
  scenario({{"methods", {{"account/logout", {{"result", json::object()}}}}}});
  makeEngine();
  engine->disconnect();
  ASSERT_TRUE(reach("disconnected"));
  EXPECT_EQ(detail(), text::kDisconnectedDetail);
  EXPECT_EQ(sent("account/logout").size(), 1u);
}

// The check ignores case in the host but refuses any explicit port other than 443 (here 80), user
// info, and text that is not a URL.
TEST(OfficialLoginURL, HostsAreComparedInLowerCase) {
  const std::set<std::string> hosts = {"auth.openai.com", "chatgpt.com"};
  EXPECT_TRUE(TavikCodexConnection::officialLoginURL("https://Auth.OpenAI.COM/a", hosts));
  EXPECT_FALSE(TavikCodexConnection::officialLoginURL("https://auth.openai.com:80/a", hosts));
  EXPECT_FALSE(TavikCodexConnection::officialLoginURL("https://user@chatgpt.com/", hosts));
  EXPECT_FALSE(TavikCodexConnection::officialLoginURL("not a url", hosts));
}

}  // namespace
}  // namespace velmira
