/*
 * Drives the desktop shell's script-message bridge through the fixture's helpers: each test builds
 * a message (usually with trusted()), posts it, and checks the reply record, what the fake
 * components recorded and what the task queue ran. Refusals of untrusted, oversized or quit-time
 * messages are expected to finish inside the post, while accepted operations finish only once the
 * queue is drained, so tests that expect dispatch call runUntilIdle before checking. The component
 * fakes count every call they get, which lets tests show that a malformed call was stopped before
 * any component saw it.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "common/base64.h"
#include "testing/app/desktop_fixture.h"

namespace velmira::testing {
namespace {

using nlohmann::json;

// Every test starts from a launched desktop, so posts reach a live bridge; launch() runs before
// each test body.
class BridgeTest : public DesktopTest {
 protected:
  void SetUp() override { launch(); }
};

// Each case starts from a trusted, well-formed entries request and breaks one thing (view, frame,
// URL or body shape), so a refusal can be pinned on that single change.
TEST_F(BridgeTest, UntrustedMessagesAreRefusedBeforeDispatch) {
  // A second view, distinct from the fixture's own, so the message's view pointer is non-null yet
  // not the trusted one.
  FakeWebView otherView;
  struct Case {
    const char* what;
    std::function<void(ScriptMessage&)> change;
  };
  const Case cases[] = {
      {"another web view", [&](ScriptMessage& m) { m.webView = &otherView; }},
      {"no web view", [](ScriptMessage& m) { m.webView = nullptr; }},
      {"a sub-frame", [](ScriptMessage& m) { m.mainFrame = false; }},
      {"another page", [](ScriptMessage& m) { m.frameURL = "velmira://desktop/other.html"; }},
      {"a query", [](ScriptMessage& m) { m.frameURL = "velmira://desktop/index.html?x"; }},
      {"a fragment", [](ScriptMessage& m) { m.frameURL = "velmira://desktop/index.html#a"; }},
      {"no frame URL", [](ScriptMessage& m) { m.frameURL.reset(); }},
      {"body not an object",
       [](ScriptMessage& m) {
         // A two-element array holds what looks like an op and its args, but only an object body
         // is accepted.
         m.body = json::array({"quit", json::array()});
       }},
      {"no args",
       [](ScriptMessage& m) {
         // Args must be present; a missing key is refused, not defaulted to an empty list.
         m.body = {{"op", "quit"}};
       }},
      {"args an object",
       [](ScriptMessage& m) {
         // Args must be an array; an empty object is refused as well.
         m.body = {{"op", "quit"}, {"args", json::object()}};
       }},
      {"op not a string",
       [](ScriptMessage& m) {
         m.body = {{"op", 1}, {"args", json::array()}};
       }},
      {"no op",
       [](ScriptMessage& m) {
         m.body = {{"args", json::array()}};
       }},
      {"a sub-frame's body too large to carry",
       [](ScriptMessage& m) {
         // The size flag alone earns its own error (next test); combined with a sub-frame the
         // answer is still "Untrusted request.", so the origin check comes before the size check.
         m.mainFrame = false;
         m.body = nullptr;
         m.bodyTooLarge = true;
       }},
  };
  for (const auto& c : cases) {
    // A fresh message for each case, so one case's change never carries into the next.
    auto message = trusted({{"op", "entries"}, {"args", json::array()}});
    c.change(message);
    auto reply = post(message);
    ASSERT_TRUE(reply->done) << c.what;  // at once, without a task
    EXPECT_EQ(reply->error, "Untrusted request.") << c.what;
    EXPECT_FALSE(reply->value) << c.what;
  }
  // Draining the queue after the loop shows that no refused message left a task behind that would
  // reach the file store.
  queue.runUntilIdle();
  EXPECT_TRUE(files->performed.empty());
}

// The start page's body that was too large to write as JSON is no malformed request: the page
// learns why it failed.
TEST_F(BridgeTest, ABodyTooLargeToCarryIsRefusedAsSuch) {
  auto message = trusted({{"op", "entries"}, {"args", json::array()}});
  // With no body and the flag set on an otherwise trusted message, the reply names the size
  // instead of calling the request untrusted.
  message.body = nullptr;
  message.bodyTooLarge = true;
  auto reply = post(message);
  ASSERT_TRUE(reply->done);
  EXPECT_EQ(reply->error, "The request is too large to carry.");
  EXPECT_FALSE(reply->value);
  queue.runUntilIdle();
  EXPECT_TRUE(files->performed.empty());
}

// While quitting, only the listed file-store operations are dispatched; everything else, including
// quit itself and unknown names, is answered at once with "Closing.".
TEST_F(BridgeTest, QuitTimeFilterLetsOnlyTheShutdownOperationsThrough) {
  // quitting() hands back a writable reference, so this assignment turns the filter on in place.
  quitting() = true;
  for (const char* op : {"ai", "pick", "projects-list", "agent-connect", "quit", "unknown-op",
                         "hit-regions", "workspace-entry", "open-login"}) {
    auto reply = post(op, json::array());
    ASSERT_TRUE(reply->done) << op;
    EXPECT_EQ(reply->error, "Closing.") << op;
  }
  for (const char* op : {"read-file", "finish-write", "write-chunk", "entries", "remove",
                         "permission", "manifest-history-purge", "sha256-abort"}) {
    auto reply = post(op, json::array());
    EXPECT_FALSE(reply->done) << op;  // dispatched as a task
    queue.runUntilIdle();
    EXPECT_TRUE(reply->done) << op;
    // No error after draining: these pass the filter and reach the file store.
    EXPECT_FALSE(reply->error) << op;
  }
  quitting() = false;
}

// Unknown body keys are tolerated, and whatever an operation returns or throws comes back as a
// record holding either a value key or an error key.
TEST_F(BridgeTest, ExtraBodyKeysAreIgnoredAndEveryOutcomeIsAReplyRecord) {
  auto reply = post(trusted({{"op", "entries"}, {"args", json::array({1})}, {"extra", true}}));
  queue.runUntilIdle();
  // The fake store answers entries with an object naming the op; the bridge wraps that result
  // under "value".
  EXPECT_EQ(reply->value, json({{"value", {{"op", "entries"}}}}));
  ASSERT_EQ(files->performed.size(), 1u);
  // The args reach the store exactly as sent, without the extra key.
  EXPECT_EQ(files->performed[0].second, json::array({1}));

  // A name nobody knows goes to the file store and comes back as its refusal, not a rejection.
  EXPECT_EQ(call("unknown-op"), errorRecord("NotSupportedError"));
  // A null result is a value.
  EXPECT_EQ(call("sha256-abort", json::array({"x"})), json({{"value", nullptr}}));
  // A foreign error becomes the bare default record.
  EXPECT_EQ(call("foreign-failure"), errorRecord("OperationError"));
}

// Operation names must be unique across the shell's table and the file store's rows: a store row
// named quit makes the Desktop constructor throw logic_error.
TEST_F(BridgeTest, AnOperationNameWithTwoRowsStopsTheConstruction) {
  DesktopParts parts;
  auto store = std::make_unique<FakeFiles>();
  store->extraRows.push_back(
      {"quit", PageOperation::Immediate([](const json&) { return json(); }), false});
  parts.files = std::move(store);
  // Built directly here, not through launch(), so the construction can use these parts and be
  // checked for its throw.
  EXPECT_THROW(std::make_unique<Desktop>(platform, queue, std::move(parts)), std::logic_error);
}

// Held writes finish in the order the test releases them, so replies follow completion: the second
// write answers before the first, and the quick entries call is never queued behind either.
TEST_F(BridgeTest, RepliesFollowCompletionNotArrival) {
  files->held.hold = true;
  auto first = post("finish-write", json::array({"first"}));
  auto second = post("finish-write", json::array({"second"}));
  auto quick = post("entries", json::array());
  queue.runUntilIdle();
  EXPECT_FALSE(first->done);
  EXPECT_FALSE(second->done);
  EXPECT_TRUE(quick->done);  // a slow request never holds up the next one
  // Both writes wait in the store's hold list in arrival order: index 0 is the first write, index
  // 1 the second.
  ASSERT_EQ(files->held.pending(), 2u);
  files->held.release(1, "second done");
  EXPECT_EQ(second->value, json({{"value", "second done"}}));
  EXPECT_FALSE(first->done);
  // A DesktopError thrown by the operation becomes a record holding its error name and its
  // message.
  files->held.fail(0, std::make_exception_ptr(DesktopError(ErrorName::NotReadableError, "x")));
  EXPECT_EQ(first->value, json({{"error", "NotReadableError"}, {"message", "x"}}));
}

// Malformed calls of the shell's own operations, and the error each one answers.
TEST_F(BridgeTest, MalformedCallsAnswerTheirNamedErrors) {
  const std::string uuid = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
  // One character past the library-id bound, which the last test shows to be inclusive at 200.
  const std::string long201(201, 'x');
  // 401 rows and 201 ids each sit one past a size; the last test shows 200 ids pass, so the id
  // list's bound is 200.
  json rows401 = json::array();
  for (int i = 0; i < 401; ++i) rows401.push_back({{"id", uuid}});
  json ids201 = json::array();
  for (int i = 0; i < 201; ++i) ids201.push_back(uuid);
  struct Case {
    const char* op;
    json args;
    const char* error;
  };
  // The update checks take exactly one boolean (none, the string "true" and 1 are refused); login
  // URLs are refused for plain http, another host, a non-default port or a user part; connections
  // that are not enabled give NotAllowedError, and most other bad shapes give OperationError.
  const Case cases[] = {
      {"app-update-check", json::array(), "TypeError"},
      {"app-update-check", json::array({"true"}), "TypeError"},
      {"app-update-check", json::array({1}), "TypeError"},
      {"app-update-install", json::array({false}), "TypeError"},
      {"quit", json::array({true}), "OperationError"},
      {"skill-download", json::array(), "OperationError"},
      {"skill-download", json::array({json::object(), json::object()}), "OperationError"},
      {"skill-download", json::array({"x"}), "OperationError"},
      {"antigravity-preference", json::array({""}), "OperationError"},
      {"antigravity-preference", json::array({long201}), "OperationError"},
      {"antigravity-preference", json::array({"lib", true, 1}), "OperationError"},
      {"antigravity-preference", json::array({"lib", "yes"}), "OperationError"},
      {"antigravity-connect", json::array({"lib"}), "NotAllowedError"},
      {"antigravity-connect", json::array({"lib", "binding"}), "NotAllowedError"},  // not enabled
      {"antigravity-catalogue", json::array({"lib", ids201}), "OperationError"},
      {"antigravity-catalogue", json::array({"lib", json::array({"not-a-uuid"})}),
       "OperationError"},
      {"antigravity-catalogue", json::array({long201, json::array()}), "OperationError"},
      {"antigravity-projects", json::array({"lib", rows401}), "OperationError"},
      {"antigravity-projects", json::array({"lib", json::array({{{"codex", uuid}}})}),
       "OperationError"},
      {"antigravity-projects", json::array({"lib", json::array({{{"id", uuid}, {"name", uuid}}})}),
       "OperationError"},
      {"antigravity-projects", json::array({"lib", json::array({json::object()})}),
       "OperationError"},
      {"antigravity-projects", json::array({"lib", json::array({{{"id", "x"}}})}),
       "OperationError"},
      {"agent-connect", json::array({"lib", 5}), "NotAllowedError"},
      {"ai", json::array({"status"}), "OperationError"},
      {"ai", json::array({"status", json::array()}), "OperationError"},
      {"open-login", json::array(), "NotAllowedError"},
      {"open-login", json::array({"http://chatgpt.com/"}), "NotAllowedError"},
      {"open-login", json::array({"https://evil.example/"}), "NotAllowedError"},
      {"open-login", json::array({"https://chatgpt.com:444/"}), "NotAllowedError"},
      {"open-login", json::array({"https://u@auth.openai.com/"}), "NotAllowedError"},
      {"sha256", json::array({"abc"}), "OperationError"},
      {"sha256-chunk", json::array({uuid, false, true, base64Encode("x")}), "OperationError"},
      {"match-instructions", json::array({nullptr}), "NotAllowedError"},
      {"match-instructions", json::array({nullptr, "true"}), "NotAllowedError"},
      {"match-instructions", json::array({nullptr, true, "x", "y"}), "NotAllowedError"},
      {"workspace-entry", json::array({"taskbar"}), "TypeError"},
      {"workspace-entry", json::array({1}), "TypeError"},
      {"workspace-entry", json::array({"dock", "dock"}), "TypeError"},
  };
  for (const auto& c : cases) {
    // The dump is cut to 60 characters so the 401-row case does not flood the failure message.
    EXPECT_EQ(call(c.op, c.args), errorRecord(c.error))
        << c.op << " " << c.args.dump().substr(0, 60);
  }
  // None of them reached a component.
  EXPECT_TRUE(skills->requests.empty());
  EXPECT_EQ(antigravityWork->changes, 0);
  EXPECT_TRUE(antigravityWork->discovered.empty());
  EXPECT_TRUE(antigravityWork->reconciled.empty());
  EXPECT_TRUE(controlAgent->connects.empty());
  EXPECT_TRUE(antigravityAgent->connects.empty());
  EXPECT_TRUE(platform.space.openedURLs.empty());
  EXPECT_EQ(updates->checks + updates->installs, 0);
  EXPECT_TRUE(files->matches.empty());
  // Quit ends the app through the queue after a zero delay (see the next test), so advancing the
  // clock shows that the refused quit scheduled nothing.
  queue.advance(std::chrono::seconds(1));
  EXPECT_EQ(platform.app.terminations, 0);
}

// Well-formed calls of each shell operation, checking both the returned value and the counter the
// owning fake increments.
TEST_F(BridgeTest, WellFormedCallsReachTheirOwners) {
  // A non-manual check only reports the current status, leaving checks at zero; passing true marks
  // the status as manual.
  EXPECT_EQ(value("app-update-check", json::array({false})),
            json({{"state", "idle"}, {"version", ""}, {"manual", false}}));
  EXPECT_EQ(updates->checks, 0);
  EXPECT_EQ(value("app-update-check", json::array({true}))["manual"], true);
  EXPECT_EQ(value("app-update-install"), updates->status());
  EXPECT_EQ(updates->installs, 1);

  EXPECT_EQ(value("skill-download", json::array({{{"repo", "x"}}})), json({{"downloaded", true}}));
  EXPECT_EQ(value("read-original-batch", json::array({1})), json::array());
  EXPECT_EQ(value("manifest-index", json::array({1})), "indexed");

  // Antigravity: reading, enabling (installed), connecting, disabling.
  EXPECT_EQ(value("antigravity-preference", json::array({"lib"})), false);
  // Enabling is refused with a named NotFoundError until the platform lists the application;
  // registering its desktop entry in the fake platform makes the same call succeed.
  EXPECT_EQ(call("antigravity-preference", json::array({"lib", true})),
            errorRecord("NotFoundError", "ANTIGRAVITY_NOT_INSTALLED"));
  platform.space.applications["com.google.antigravity"] = "/usr/share/applications/a.desktop";
  EXPECT_EQ(value("antigravity-preference", json::array({"lib", true})), true);
  EXPECT_EQ(value("antigravity-connect", json::array({"lib", "b"})), "connection-1");
  // Disabling also drops the live connection, which the agent fake counts.
  EXPECT_EQ(value("antigravity-preference", json::array({"lib", false})), false);
  EXPECT_EQ(antigravityAgent->disconnects, 1);
  const std::string uuid = "1b4e28ba-2fa1-11d2-883f-0016d3cca427";
  // An empty library id is accepted by the catalogue here and yields an empty project list.
  EXPECT_EQ(value("antigravity-catalogue", json::array({"", json::array({uuid})})),
            json({{"projects", json::array()}}));
  // The agent's loaded flag is echoed as hostLoaded, and the rows come back unchanged.
  antigravityAgent->loaded = true;
  json rows = json::array({{{"id", uuid}, {"codex", uuid}, {"antigravity", uuid}}});
  EXPECT_EQ(value("antigravity-projects", json::array({"lib", rows})),
            json({{"projects", rows}, {"hostLoaded", true}}));
  EXPECT_EQ(value("antigravity-suspend"), true);
  EXPECT_EQ(antigravityWork->suspends, 1);

  EXPECT_EQ(value("agent-disconnect"), true);
  EXPECT_EQ(controlAgent->disconnects, 1);
  EXPECT_EQ(value("projects-cancel"), true);
  EXPECT_EQ(projects->stops, 1);

  // An accepted login URL answers null; once the platform refuses to open URLs, the same kind of
  // call becomes NotAllowedError.
  EXPECT_EQ(value("open-login", json::array({"https://auth.openai.com/authorize?x=1"})), nullptr);
  platform.space.allowOpen = false;
  EXPECT_EQ(call("open-login", json::array({"https://chatgpt.com/"})),
            errorRecord("NotAllowedError"));

  EXPECT_EQ(value("quit"), nullptr);
  EXPECT_EQ(platform.app.terminations, 0);  // after a delay of zero, not inside the call
  // Advancing by zero fires the timer that quit scheduled, and only then does termination happen.
  queue.advance(Duration::zero());
  EXPECT_EQ(platform.app.terminations, 1);
}

// A string argument of 1 << 20 = 1,048,576 bytes must reach the file store in the same buffer, so
// the body is moved, not copied, along the whole dispatch path.
TEST_F(BridgeTest, LargeArgumentsAreMovedToTheComponentNotCopied) {
  ScriptMessage message = trusted({{"op", "write-chunk"}, {"args", {std::string(1 << 20, 'A')}}});
  // The address of the string's buffer is taken before the move; a copy anywhere along the way
  // would hand the component a different address.
  const char* sent = message.body["args"][0].get_ref<const std::string&>().data();
  bool answered = false;
  // Both callback arguments are ignored; only the fact that an answer came matters.
  desktop->didReceive(std::move(message), [&](auto, auto) { answered = true; });
  queue.runUntilIdle();
  ASSERT_TRUE(answered);
  ASSERT_FALSE(files->firstTextData.empty());
  EXPECT_EQ(files->firstTextData.back(), sent);
}

// Picking needs a window with nothing in front of it: a sheet on the window, or an open upload
// panel, turns pick into InvalidStateError.
TEST_F(BridgeTest, PickIsRefusedWhilePanelsOrSheetsShow) {
  EXPECT_EQ(value("pick", json::array({"folder"})), "picked");
  window->sheet = true;
  EXPECT_EQ(call("pick"), errorRecord("InvalidStateError"));
  window->sheet = false;
  // The test-access hook sets the private flag directly, without showing a real panel.
  DesktopTestAccess::uploadPanelOpen(*desktop) = true;
  EXPECT_EQ(call("pick"), errorRecord("InvalidStateError"));
}

// The catalogue's bounds are inclusive: 200 ids, and a library id of 200 user-perceived
// characters (each here two code points), reach the catalogue whole.
TEST_F(BridgeTest, TheCatalogueTakesTwoHundredIdsAndATwoHundredCharacterLibrary) {
  std::string library;
  // Each pass adds three UTF-8 bytes (one for e, two for U+0301), so the library is 600 bytes yet
  // counts as 200 characters.
  for (int i = 0; i < 200; ++i) library += "e\u0301";
  json ids = json::array();
  for (int i = 0; i < 200; ++i) {
    // 37 bytes: 36 uuid characters plus the terminating null.
    char uuid[37];
    // %012d zero-pads i into the last 12-digit group, giving 200 distinct ids; i = 0 becomes
    // 000000000000.
    std::snprintf(uuid, sizeof uuid, "1b4e28ba-2fa1-11d2-883f-%012d", i);
    ids.push_back(uuid);
  }
  EXPECT_EQ(value("antigravity-catalogue", json::array({library, ids})),
            json({{"projects", json::array()}}));
  ASSERT_EQ(antigravityWork->discovered.size(), 1u);
  EXPECT_EQ(antigravityWork->discovered[0].first, library);
  EXPECT_EQ(antigravityWork->discovered[0].second, ids.get<std::vector<std::string>>());
  // One more "e" makes 201 characters, one past the bound, and is refused.
  EXPECT_EQ(call("antigravity-catalogue", json::array({library + "e", ids})),
            errorRecord("OperationError"));
}

}  // namespace
}  // namespace velmira::testing
