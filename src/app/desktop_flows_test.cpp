/*
 * Drives the desktop's bridge operations against fakes for the companion, the agents, the project
 * and files stores and the page. Each test launches a desktop, changes what the fakes answer, and
 * checks what reaches the page, the companion and the stores. A post() stays pending until the
 * test answers the page or releases a held fake, so a test can flip quitting() or the sign-in
 * status in the middle of an await. value() and call() run an operation to its end and give its
 * value or its error record; instructionGeneration() shows whether grants were revoked.
 */
#include <gtest/gtest.h>

#include "app/page_scripts.h"
#include "testing/app/desktop_fixture.h"

namespace velmira::testing {
namespace {

using nlohmann::json;

// A project id in UUID form, so matchInstructions takes it as a project scope.
const std::string kProject = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

class FlowTest : public DesktopTest {
 protected:
  void SetUp() override { launch(); }
};

TEST_F(FlowTest, AiStatusRevokesGrantsWhenSignedOutAndFiltersSignInAddresses) {
  // Signed out with an address: the address is dropped, and the revocation shows as generation 1,
  // one clear on the project store and one empty retained-roots map.
  companion->status = {{"authenticated", false}, {"authorizationUrl", "https://evil.example/x"}};
  EXPECT_EQ(value("ai", json::array({"status", json::object()})), json({{"authenticated", false}}));
  EXPECT_EQ(desktop->instructionGeneration(), 1);
  EXPECT_EQ(projects->clears, 1);
  ASSERT_EQ(files->retained.size(), 1u);
  EXPECT_TRUE(files->retained[0].empty());

  // Each of these differs from the accepted address by port, scheme, user part or host, and each
  // is filtered out.
  for (const char* refused : {"https://auth.openai.com:8443/a", "http://auth.openai.com/a",
                              "https://user@auth.openai.com/a", "https://openai.com/a"}) {
    companion->status = {{"authenticated", true}, {"authorizationUrl", refused}};
    EXPECT_FALSE(value("ai", json::array({"connect", json::object()})).contains("authorizationUrl"))
        << refused;
  }
  companion->status = {{"authenticated", true},
                       {"authorizationUrl", "https://auth.openai.com/oauth/authorize?a=b"}};
  // An accepted address passes through, and the payload object reaches the companion unchanged.
  EXPECT_EQ(value("ai", json::array({"connect", {{"x", 1}}})), companion->status);
  EXPECT_EQ(companion->calls.back(), (std::pair<std::string, json>{"connect", {{"x", 1}}}));
  EXPECT_EQ(desktop->instructionGeneration(), 1);  // signed in: nothing revoked
}

TEST_F(FlowTest, AiDisconnectWithdrawsFirstAndStopsWhenThePageFails) {
  // The disconnect waits at the page's withdrawal script, which gets quitting and discardUnsaved
  // both false.
  auto reply = post("ai", json::array({"disconnect", json::object()}));
  queue.runUntilIdle();
  EXPECT_EQ(controlAgent->disconnects, 1);
  ASSERT_EQ(web->pending.size(), 1u);
  EXPECT_EQ(web->pending[0].body, std::string(PageScript::kInstructionsShutdown));
  EXPECT_EQ(web->pending[0].arguments, json({{"quitting", false}, {"discardUnsaved", false}}));
  // A refusing answer fails the withdrawal, so the next pending script is the cleanup-failed
  // notice.
  web->answer(json{{"ok", false}, {"message", "busy"}, {"confirmDiscard", true}});
  // The page is told to resume; the companion is never asked.
  ASSERT_EQ(web->pending.size(), 1u);
  EXPECT_EQ(web->pending[0].body, std::string(PageScript::kDisconnectCleanupFailed));
  web->answer(std::nullopt);  // that script may fail too
  ASSERT_TRUE(reply->done);
  EXPECT_EQ(reply->value, errorRecord("OperationError", "AGENTS.md cleanup did not finish."));
  EXPECT_TRUE(companion->calls.empty());
  EXPECT_TRUE(platform.alertList.shown.empty());  // no quit-time dialog for a disconnect
  // Projects keep running after a failed withdrawal.
  EXPECT_EQ(projects->stops, 0);

  // With the page agreeing, projects stop and the disconnect reaches the companion.
  auto ok = post("ai", json::array({"disconnect", json::object()}));
  queue.runUntilIdle();
  web->answer(json{{"ok", true}});
  EXPECT_EQ(projects->stops, 1);
  EXPECT_EQ(companion->calls.back().first, "disconnect");
  ASSERT_TRUE(ok->done);
  EXPECT_EQ(desktop->instructionGeneration(), 1);
}

TEST_F(FlowTest, AiStopDisconnectsStopsRevokesAndStopsTheCompanion) {
  EXPECT_EQ(value("ai-stop"), nullptr);
  EXPECT_EQ(controlAgent->disconnects, 1);
  EXPECT_EQ(projects->stops, 1);
  EXPECT_EQ(desktop->instructionGeneration(), 1);
  EXPECT_EQ(companion->stops, 1);
}

TEST_F(FlowTest, AgentConnectAppliesTheGateAndAQuitDuringItsAwaits) {
  // A signed-in connect answers the agent's connection name.
  EXPECT_EQ(value("agent-connect", json::array({"lib", "bind"})), "connection-1");
  EXPECT_EQ(controlAgent->connects.back(), (std::pair<std::string, std::string>{"lib", "bind"}));

  companion->status = {{"authenticated", false}};
  EXPECT_EQ(call("agent-connect", json::array({"lib", "bind"})), errorRecord("NotAllowedError"));
  companion->status = {{"authenticated", true}};
  EXPECT_EQ(controlAgent->connects.size(), 1u);

  // A quit that begins during the status call: no connection is made.
  companion->held.hold = true;
  auto duringStatus = post("agent-connect", json::array({"lib", "bind"}));
  queue.runUntilIdle();
  quitting() = true;
  // The held status answer is released only after the quit flag is set, so the check after that
  // await refuses.
  companion->held.release(0, {{"authenticated", true}});
  EXPECT_EQ(duringStatus->value, errorRecord("NotAllowedError"));
  EXPECT_EQ(controlAgent->connects.size(), 1u);
  quitting() = false;
  companion->held.hold = false;

  // A quit that begins while connecting: the fresh connection is stopped again.
  controlAgent->held.hold = true;
  auto duringConnect = post("agent-connect", json::array({"lib", "bind"}));
  queue.runUntilIdle();
  quitting() = true;
  controlAgent->held.release(0, "connection-2");
  EXPECT_EQ(duringConnect->value, errorRecord("NotAllowedError"));
  // The connection that completed after the quit is stopped once.
  EXPECT_EQ(controlAgent->stops, 1);
  quitting() = false;
}

// Two project roots and a global directory, so each listing has roots to compare and retain.
class ProjectsListTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    files->codexHome = dir / "codex";
    projects->roots = {{"a", dir / "a"}, {"b", dir / "b"}};
  }
};

TEST_F(ProjectsListTest, UnchangedRootsSendNoEventAndAnswerTheList) {
  EXPECT_EQ(value("projects-list"), projects->projects);
  ASSERT_EQ(projects->lists.size(), 1u);
  // The listing is backed by the folder beneath the global directory, with no second argument.
  EXPECT_EQ(projects->lists[0].first, dir / "codex/.chatgpt-projects");
  EXPECT_EQ(projects->lists[0].second, std::nullopt);
  EXPECT_EQ(antigravityWork->invalidations, 1);
  ASSERT_EQ(files->retained.size(), 1u);
  EXPECT_EQ(files->retained[0],
            (std::map<std::string, std::filesystem::path>{
                {"a", dir / "a"}, {"b", dir / "b"}, {"global", dir / "codex"}}));
  EXPECT_TRUE(web->calls.empty());
  EXPECT_EQ(companion->calls.size(), 2u);  // the gate before and after

  // Without a global directory the listing has no backing folder and "global" drops out of the
  // retained roots.
  files->codexHome.reset();
  value("projects-list");
  EXPECT_EQ(projects->lists.back().first, std::nullopt);
  EXPECT_FALSE(files->retained.back().contains("global"));
}

TEST_F(ProjectsListTest, ChangedRootsAreSentAsOneEvent) {
  // The roots change during the listing: a moves, b goes, c arrives, so the one event carries all
  // three.
  projects->duringList = [&] { projects->roots = {{"a", dir / "moved"}, {"c", dir / "c"}}; };
  auto reply = post("projects-list", json::array());
  queue.runUntilIdle();
  ASSERT_EQ(web->pending.size(), 1u);
  EXPECT_EQ(web->pending[0].body, std::string(PageScript::kInstructionRootsChanged));
  EXPECT_EQ(web->pending[0].arguments, json({{"ids", {"a", "b", "c"}}}));
  web->answer(json(true));
  // A posted reply holds the result under "value".
  EXPECT_EQ(reply->value, json({{"value", projects->projects}}));

  // A failing event script fails the operation.
  projects->duringList = [&] { projects->roots = {{"d", dir / "d"}}; };
  auto failing = post("projects-list", json::array());
  queue.runUntilIdle();
  web->answer(std::nullopt);
  EXPECT_EQ(failing->value, errorRecord("OperationError"));
}

TEST_F(ProjectsListTest, SignedOutBeforeOrDuringTheListing) {
  companion->status = {{"authenticated", false}};
  EXPECT_EQ(call("projects-list"), errorRecord("NotAllowedError", "CHATGPT_CONNECTION_REQUIRED"));
  EXPECT_TRUE(projects->lists.empty());
  // Refused at the first check: nothing is listed and nothing revoked.
  EXPECT_EQ(desktop->instructionGeneration(), 0);

  companion->status = {{"authenticated", true}};
  // Signed out during the listing: the second check revokes and the roots are never reconciled.
  projects->duringList = [&] { companion->status = {{"authenticated", false}}; };
  EXPECT_EQ(call("projects-list"), errorRecord("NotAllowedError", "CHATGPT_CONNECTION_REQUIRED"));
  EXPECT_EQ(desktop->instructionGeneration(), 1);  // the grants are gone
  EXPECT_EQ(antigravityWork->invalidations, 0);

  // A failing status call surfaces its own error name instead of the connection message.
  companion->failure = DesktopError(ErrorName::TimeoutError);
  EXPECT_EQ(call("projects-list"), errorRecord("TimeoutError"));
}

TEST_F(ProjectsListTest, AQuitDuringAnyAwaitStopsTheFlow) {
  // During the listing.
  projects->duringList = [&] { quitting() = true; };
  // A quit during the listing ends the flow before the second gate and before any roots are
  // retained.
  EXPECT_EQ(performNow("projects-list", json::array()), errorRecord("NotAllowedError"));
  EXPECT_EQ(companion->calls.size(), 1u);  // no second gate
  EXPECT_TRUE(files->retained.empty());
  quitting() = false;

  // During the first gate.
  projects->duringList = nullptr;
  // The listing count stays at the one from the first case: a quit during the first gate refuses
  // before listing.
  companion->beforeAnswer = [&] { quitting() = true; };
  EXPECT_EQ(performNow("projects-list", json::array()), errorRecord("NotAllowedError"));
  EXPECT_EQ(projects->lists.size(), 1u);
  quitting() = false;
  companion->beforeAnswer = nullptr;

  // During the roots event.
  projects->duringList = [&] { projects->roots = {{"z", dir / "z"}}; };
  auto reply = post("projects-list", json::array());
  queue.runUntilIdle();
  // Quit is set while the roots event is pending, so the check after it refuses even though the
  // page answered.
  quitting() = true;
  web->answer(json(true));
  EXPECT_EQ(reply->value, errorRecord("NotAllowedError"));
  quitting() = false;
}

// Creates the global directory on disk and one project root under kProject.
class MatchTest : public FlowTest {
 protected:
  void SetUp() override {
    FlowTest::SetUp();
    files->codexHome = dir / "codex";
    std::filesystem::create_directories(dir / "codex");
    projects->roots = {{kProject, dir / "project"}};
  }
};

TEST_F(MatchTest, GlobalAndProjectScopes) {
  // The files store answers a handle and the AGENTS.md location inside the scope's folder.
  EXPECT_EQ(value("match-instructions", json::array({nullptr, false})),
            json({{"handle", "global"}, {"location", (dir / "codex/AGENTS.md").string()}}));
  EXPECT_EQ(value("match-instructions", json::array({kProject, true, "/old/AGENTS.md"})),
            json({{"handle", kProject}, {"location", (dir / "project/AGENTS.md").string()}}));
  EXPECT_EQ(projects->asked.back(),
            (std::pair<std::string, std::optional<std::string>>{kProject, "/old/AGENTS.md"}));
  // A non-text third argument reaches the project lookup as no previous path.
  value("match-instructions", json::array({kProject, false, 5}));
  EXPECT_EQ(projects->asked.back().second, std::nullopt);

  // A non-UUID text or a number in place of the scope answers null.
  EXPECT_EQ(value("match-instructions", json::array({"not-a-uuid", false})), nullptr);
  EXPECT_EQ(value("match-instructions", json::array({7, false})), nullptr);
  const std::string unknown = "00000000-0000-0000-0000-000000000000";
  EXPECT_EQ(value("match-instructions", json::array({unknown, false})),
            json({{"issue", "workspace-ambiguous"}}));
  // With no global directory the global scope reports workspace-unavailable, without a location.
  files->codexHome.reset();
  EXPECT_EQ(value("match-instructions", json::array({nullptr, false})),
            json({{"issue", "workspace-unavailable"}}));
}

TEST_F(MatchTest, StoreRefusalsBecomeIssues) {
  struct Case {
    std::string_view error;
    bool folderExists;
    json answer;
  };
  const Case cases[] = {
      {ErrorName::NotFoundError, true, "file-missing"},
      {ErrorName::NotFoundError, false, "directory-missing"},
      {ErrorName::TypeMismatchError, true, "file-type"},
      {ErrorName::NotAllowedError, true, "file-permission"},
  };
  // The project folder is recreated or left absent per case, so the NotFound mapping can look for
  // a directory.
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir / "project");
    if (c.folderExists) std::filesystem::create_directories(dir / "project");
    files->matchError = DesktopError(c.error);
    EXPECT_EQ(value("match-instructions", json::array({kProject, false})),
              json({{"issue", c.answer}, {"location", (dir / "project/AGENTS.md").string()}}))
        << c.error;
  }
  // An error outside the three mapped names comes back as the operation's error, name and message
  // intact.
  files->matchError = DesktopError(ErrorName::DataError, "odd");
  EXPECT_EQ(call("match-instructions", json::array({kProject, false})),
            errorRecord("DataError", "odd"));
}

TEST_F(MatchTest, GateQuitAndRevocationRaces) {
  companion->status = {{"authenticated", false}};
  EXPECT_EQ(call("match-instructions", json::array({nullptr, false})),
            errorRecord("NotAllowedError"));
  companion->status = {{"authenticated", true}};

  // During a quit a creating match is refused before any status call, while a read-only one still
  // answers.
  quitting() = true;
  EXPECT_EQ(performNow("match-instructions", json::array({nullptr, true})),
            errorRecord("NotAllowedError"));
  EXPECT_TRUE(companion->calls.size() == 1u);  // refused before the gate
  EXPECT_EQ(performNow("match-instructions", json::array({nullptr, false}))["value"]["handle"],
            "global");
  quitting() = false;

  // An "ai-stop" during the status call revokes the grants: the match is refused.
  companion->held.hold = true;
  auto match = post("match-instructions", json::array({nullptr, true}));
  queue.runUntilIdle();
  companion->held.hold = false;
  // ai-stop runs while the status answer is held, so the generation changes under the pending
  // match.
  value("ai-stop");
  companion->held.release(0, {{"authenticated", true}});
  EXPECT_EQ(match->value, errorRecord("NotAllowedError"));
  // Only the read-only match from the quit case reached the files store.
  EXPECT_EQ(files->matches.size(), 1u);
}

}  // namespace
}  // namespace velmira::testing
