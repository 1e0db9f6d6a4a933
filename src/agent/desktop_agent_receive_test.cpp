/*
 * Exercises DesktopAgent::receive directly, with no socket or server. SetUp builds a control
 * endpoint and an Antigravity endpoint on one ManualQueue, both answering through one FakePage,
 * and connects each with library "L" and binding "B". call() swaps every "$C" for the endpoint's
 * current connection id, spawns receive, and runs the queue until the reply arrives. Fakes map
 * project "P" to "host-P", and workspace folders "/w" and "/v" to "host-P" and "host-Q". Tests set
 * hold and later resume gate, which lets them change the pairing or a workspace while a call waits
 * on the page.
 */
#include <gtest/gtest.h>

#include <map>

#include "agent/desktop_agent.h"
#include "common/agent_protocol.h"
#include "common/desktop_error.h"
#include "common/manual_queue.h"
#include "common/sha256.h"
#include "testing/platform/fakes.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// An installer that prepares nothing, so the tests write no bridge files.
class IdleInstaller final : public DesktopAgentInstaller {
 public:
  Task<void> prepare(DesktopAgentPaths) override { co_return; }
  void stop() override {}
};

// The refusal record that receive returns for a given code.
json refused(std::string_view code) { return {{"ok", false}, {"error", code}}; }

// Replaces every string "$C" with the connection id.
json withConnection(json value, const std::string& connection) {
  // Only values equal to "$C" are replaced, at any depth. Keys stay as they are, because iteration
  // visits values only.
  if (value.is_string() && value == "$C") return connection;
  if (value.is_structured()) {
    for (auto& element : value) element = withConnection(element, connection);
  }
  return value;
}

// The page side: records each call and answers `reply` (or fails, or waits for the test).
struct FakePage {
  struct Call {
    std::string name;
    json arguments;
    std::string connection;
    std::string binding;
  };
  std::vector<Call> calls;
  json reply = {{"ok", true}, {"from", "page"}};
  // Per-tool answers that take priority over reply. For example, the tavik_status answer decides
  // the connections listing.
  std::map<std::string, json> replies;  // per tool name, over `reply`
  bool fail = false;
  bool hold = false;
  // gate is re-created for each held call and resumed by the test.
  OneShot<Unit> gate;

  DesktopAgent::Execute execute() {
    return [this](std::string name, json arguments, std::string connection,
                  std::string binding) -> Task<json> {
      calls.push_back({name, arguments, connection, binding});
      // A held call suspends receive between its snapshot of the ids and its checks after the page
      // answers.
      if (hold) {
        gate = OneShot<Unit>();
        co_await gate;
      }
      // The thrown error reaches receive's catch, which yields EXECUTION_FAILED, or an empty
      // listing when connections called the page.
      if (fail) throw DesktopError(ErrorName::NotAllowedError);
      auto found = replies.find(name);
      co_return found != replies.end() ? found->second : reply;
    };
  }
};

class ReceiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bundle.info["VelmiraAgentDirectory"] = (dir / "Agent").string();
    for (bool antigravity : {false, true}) {
      auto& agent = antigravity ? antigravityAgent : controlAgent;
      agent = std::make_unique<DesktopAgent>(queue, bundle, std::filesystem::path(), antigravity,
                                             std::make_shared<IdleInstaller>(),
                                             DesktopAgentOptions{.socketFolder = dir / "sockets"});
      agent->execute = page.execute();
    }
    controlAgent->matchProject = [this](const std::string& project,
                                        const std::optional<std::string>& directory) {
      matchCalls.emplace_back(project, directory);
      // Only "P" matches, so "Z" and a missing projectId are both refused.
      return project == "P" ? std::optional<std::string>("host-P") : std::nullopt;
    };
    // Looks folders up in `workspaces`, so a test can change a folder's project while a call is
    // held.
    antigravityAgent->workspaceProject =
        [this](const std::string& folder) -> std::optional<std::string> {
      auto found = workspaces.find(folder);
      if (found == workspaces.end()) return std::nullopt;
      return found->second;
    };
    antigravityAgent->hostLoadChanged = [this](bool loaded) { hostLoads.push_back(loaded); };
    controlConnection = connect(*controlAgent);
    antigravityConnection = connect(*antigravityAgent);
  }

  std::string connect(DesktopAgent& agent) {
    std::string id;
    spawn<std::string>(agent.connect("L", "B"),
                       [&](std::variant<std::exception_ptr, std::string> r) {
                         if (r.index() == 1) id = std::get<1>(r);
                       });
    queue.runUntilIdle();
    // Flags a connect that did not finish during runUntilIdle.
    EXPECT_FALSE(id.empty());
    return id;
  }

  json call(DesktopAgent& agent, const json& request) {
    std::optional<json> reply;
    // Chooses the connection id by which agent is called, so "$C" is always that endpoint's own
    // id.
    const std::string& connection =
        &agent == controlAgent.get() ? controlConnection : antigravityConnection;
    spawn<json>(agent.receive(withConnection(request, connection)),
                [&](std::variant<std::exception_ptr, json> r) { reply = std::get<1>(r); });
    queue.runUntilIdle();
    EXPECT_TRUE(reply.has_value());
    return reply.value_or(json());
  }

  // A project-scoped Antigravity call of thread `thread` in workspace folder `folder`.
  static json antigravityCall(const std::string& name, json arguments) {
    // The client field marks the Antigravity client, which makes connections and readiness calls
    // announcements.
    arguments["connectionId"] = "$C";
    return {{"name", name}, {"arguments", arguments}, {"client", kAntigravityClient}};
  }

  testing::TempDir dir;
  ManualQueue queue;
  testing::FakeBundleInfo bundle;
  FakePage page;
  std::unique_ptr<DesktopAgent> controlAgent, antigravityAgent;
  std::string controlConnection, antigravityConnection;
  std::vector<std::pair<std::string, std::optional<std::string>>> matchCalls;
  std::map<std::string, std::string> workspaces = {{"/w", "host-P"}, {"/v", "host-Q"}};
  std::vector<bool> hostLoads;
};

TEST_F(ReceiveTest, RoutingTable) {
  // Lengths that the endpoint refuses, one for thread ids and one for operation ids.
  const std::string thread161(161, 't');
  const std::string op201(201, 'o');
  struct Case {
    const char* name;
    bool antigravity;
    json request;
    // A null reply means the case expects the page's reply. A null pageArguments means the page
    // must not be called.
    json reply;          // the reply, or null for the page's reply
    json pageArguments;  // what the page must receive, when it is called
  };
  const json pageReply = {{"ok", true}, {"from", "page"}};
  // The page reply here has no "connected" member, so no case binds a thread. "Thread that never
  // connected" therefore holds wherever it appears in the table.
  const Case cases[] = {
      // Shape.
      {"no arguments", false, {{"name", "tavik_status"}}, refused("CONNECTION_DISABLED"), nullptr},
      {"arguments not an object",
       false,
       {{"name", "tavik_status"}, {"arguments", json::array()}},
       refused("CONNECTION_DISABLED"),
       nullptr},
      {"name not a string",
       true,
       {{"name", 7}, {"arguments", json::object()}},
       refused("CONNECTION_DISABLED"),
       nullptr},
      // Control agent.
      {"control passes any tool with the current id",
       false,
       {{"name", "tavik_anything"}, {"arguments", {{"connectionId", "$C"}, {"x", 1}}}},
       nullptr,
       {{"x", 1}}},
      {"control refuses an Antigravity thread",
       false,
       {{"name", "tavik_status"},
        {"arguments", {{"connectionId", "$C"}, {"threadId", "antigravity:1"}}}},
       refused("SCOPE_NOT_AUTHORIZED"),
       nullptr},
      {"control lets other threads through",
       false,
       {{"name", "tavik_status"}, {"arguments", {{"connectionId", "$C"}, {"threadId", "codex:1"}}}},
       nullptr,
       {{"threadId", "codex:1"}}},
      {"control: readiness call carries no id",
       false,
       {{"name", "antigravity_client_ready"}, {"arguments", json::object()}},
       refused("PAIRING_REVOKED"),
       nullptr},
      {"stale connection id",
       false,
       {{"name", "tavik_status"}, {"arguments", {{"connectionId", "OLD"}}}},
       refused("PAIRING_REVOKED"),
       nullptr},
      {"connection id not a string",
       false,
       {{"name", "tavik_status"}, {"arguments", {{"connectionId", 1}}}},
       refused("PAIRING_REVOKED"),
       nullptr},
      {"control connect matches the project and drops the directory",
       false,
       {{"name", "tavik_connect"},
        {"arguments", {{"connectionId", "$C"}, {"projectId", "P"}, {"projectDirectory", "/w"}}}},
       nullptr,
       {{"projectId", "host-P"}}},
      {"control connect without a match",
       false,
       {{"name", "tavik_connect"}, {"arguments", {{"connectionId", "$C"}, {"projectId", "Z"}}}},
       refused("PROJECT_MATCH_REQUIRED"),
       nullptr},
      {"control connect without a project id",
       false,
       {{"name", "tavik_connect"},
        {"arguments", {{"connectionId", "$C"}, {"projectDirectory", "/w"}}}},
       refused("PROJECT_MATCH_REQUIRED"),
       nullptr},
      // Antigravity agent.
      {"readiness without client is answered",
       true,
       {{"name", "antigravity_client_ready"}, {"arguments", json::object()}},
       {{"ok", true}},
       nullptr},
      {"tool outside the permitted operations", true,
       antigravityCall("tavik_status", json::object()), refused("INVALID_TOOL"), nullptr},
      {"global plan reads need no workspace",
       true,
       antigravityCall("tavik_global_plans", {{"q", 1}}),
       nullptr,
       {{"q", 1}}},
      {"thread that never connected", true,
       antigravityCall("tavik_project_context", {{"threadId", "T"}, {"projectId", "P"}}),
       refused("PROJECT_MATCH_REQUIRED"), nullptr},
      {"thread id of 161 bytes", true,
       antigravityCall("tavik_connect",
                       {{"threadId", thread161}, {"projectId", "P"}, {"projectDirectory", "/w"}}),
       refused("PROJECT_MATCH_REQUIRED"), nullptr},
      {"empty thread id", true,
       antigravityCall("tavik_connect",
                       {{"threadId", ""}, {"projectId", "P"}, {"projectDirectory", "/w"}}),
       refused("PROJECT_MATCH_REQUIRED"), nullptr},
      {"project id missing", true,
       antigravityCall("tavik_connect", {{"threadId", "T"}, {"projectDirectory", "/w"}}),
       refused("PROJECT_MATCH_REQUIRED"), nullptr},
      {"relative workspace folder", true,
       antigravityCall("tavik_connect",
                       {{"threadId", "T"}, {"projectId", "P"}, {"projectDirectory", "w"}}),
       refused("PROJECT_MATCH_REQUIRED"), nullptr},
      {"workspace of another project", true,
       antigravityCall("tavik_connect",
                       {{"threadId", "T"}, {"projectId", "P"}, {"projectDirectory", "/v"}}),
       refused("PROJECT_MATCH_REQUIRED"), nullptr},
      {"connect: prefix added, folder and id dropped",
       true,
       antigravityCall("tavik_connect",
                       {{"threadId", "T"}, {"projectId", "P"}, {"projectDirectory", "/w/../w"}}),
       nullptr,
       {{"threadId", "antigravity:T"}, {"projectId", "host-P"}}},
      {"connect with the prefixed project id",
       true,
       antigravityCall("tavik_connect",
                       {{"threadId", "T"}, {"projectId", "host-P"}, {"projectDirectory", "/w"}}),
       nullptr,
       {{"threadId", "antigravity:T"}, {"projectId", "host-P"}}},
      {"operation id of 201 characters", true,
       antigravityCall("tavik_connect", {{"threadId", "T"},
                                         {"projectId", "P"},
                                         {"projectDirectory", "/w"},
                                         {"operationId", op201}}),
       refused("INVALID_OPERATION"), nullptr},
      {"empty operation id", true,
       antigravityCall("tavik_connect", {{"threadId", "T"},
                                         {"projectId", "P"},
                                         {"projectDirectory", "/w"},
                                         {"operationId", ""}}),
       refused("INVALID_OPERATION"), nullptr},
      {"non-string operation id passes unchanged",
       true,
       antigravityCall(
           "tavik_connect",
           {{"threadId", "T"}, {"projectId", "P"}, {"projectDirectory", "/w"}, {"operationId", 5}}),
       nullptr,
       {{"threadId", "antigravity:T"}, {"projectId", "host-P"}, {"operationId", 5}}},
      {"operation id is derived from thread and operation",
       true,
       antigravityCall("tavik_connect", {{"threadId", "T"},
                                         {"projectId", "P"},
                                         {"projectDirectory", "/w"},
                                         {"operationId", "op/1"}}),
       nullptr,
       {{"threadId", "antigravity:T"},
        {"projectId", "host-P"},
        {"operationId", "antigravity-" + sha256Hex(sha256("[\"T\",\"op\\/1\"]"))}}},
      {"antigravity: stale connection id",
       true,
       {{"name", "tavik_global_plans"}, {"arguments", {{"connectionId", "OLD"}}}},
       refused("PAIRING_REVOKED"),
       nullptr},
  };
  // Each case starts with no recorded calls. A called page must have received the endpoint's
  // current connection id and binding "B".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    page.calls.clear();
    const json reply = call(c.antigravity ? *antigravityAgent : *controlAgent, c.request);
    EXPECT_EQ(reply, c.reply.is_null() ? pageReply : c.reply);
    if (c.pageArguments.is_null()) {
      EXPECT_TRUE(page.calls.empty());
    } else {
      ASSERT_EQ(page.calls.size(), 1u);
      EXPECT_EQ(page.calls[0].arguments, c.pageArguments);
      EXPECT_EQ(page.calls[0].name, c.request["name"]);
      EXPECT_EQ(page.calls[0].connection,
                c.antigravity ? antigravityConnection : controlConnection);
      EXPECT_EQ(page.calls[0].binding, "B");
    }
  }
  // The directory reached matchProject even though the page never receives it.
  EXPECT_EQ(matchCalls.front(), std::make_pair(std::string("P"), std::optional<std::string>("/w")));
}

TEST_F(ReceiveTest, UnpairedEndpointsAnswerDisabledAndRecordNoAnnouncement) {
  // Disconnecting makes paired() false, which refuses every call before any announcement.
  controlAgent->disconnect();
  antigravityAgent->disconnect();
  const json ready = {{"name", "antigravity_client_ready"},
                      {"arguments", json::object()},
                      {"client", kAntigravityClient}};
  EXPECT_EQ(call(*antigravityAgent, ready), refused("CONNECTION_DISABLED"));
  EXPECT_EQ(
      call(*controlAgent, {{"name", "tavik_status"}, {"arguments", {{"connectionId", "$C"}}}}),
      refused("CONNECTION_DISABLED"));
  EXPECT_FALSE(antigravityAgent->hostLoaded());
  EXPECT_TRUE(hostLoads.empty());
}

TEST_F(ReceiveTest, AnnouncementsKeepTheHostLoadedFor35Seconds) {
  const json ready = {{"name", "antigravity_client_ready"},
                      {"arguments", json::object()},
                      {"client", kAntigravityClient}};
  // Without the client field, readiness is answered but is no announcement.
  call(*antigravityAgent, {{"name", "antigravity_client_ready"}, {"arguments", json::object()}});
  EXPECT_FALSE(antigravityAgent->hostLoaded());  // only an Antigravity client counts

  call(*antigravityAgent, ready);
  EXPECT_TRUE(antigravityAgent->hostLoaded());
  queue.advance(30s);
  call(*antigravityAgent,
       antigravityCall("tavik_connections", json::object()));  // also an announcement
  queue.advance(30s);
  EXPECT_TRUE(antigravityAgent->hostLoaded());
  // At 65 s, 35 s have passed since the last announcement at 30 s, so the timer fires.
  queue.advance(5s);
  EXPECT_FALSE(antigravityAgent->hostLoaded());
  EXPECT_EQ(hostLoads, (std::vector<bool>{true, false}));

  call(*antigravityAgent, ready);
  // Disconnecting cancels the timer, so no false is appended at 60 s.
  antigravityAgent->disconnect();  // clears without telling
  queue.advance(60s);
  EXPECT_FALSE(antigravityAgent->hostLoaded());
  EXPECT_EQ(hostLoads, (std::vector<bool>{true, false, true}));
}

TEST_F(ReceiveTest, ConnectionsListsThePairingOnlyWhileThePageIsEnabled) {
  const json listed = {{"ok", true},
                       {"connections",
                        {{{"connectionId", controlConnection},
                          {"name", "Velmira Desktop"},
                          {"libraryId", "L"},
                          {"state", "paired"}}}}};
  const json none = {{"ok", true}, {"connections", json::array()}};
  const json request = {{"name", "tavik_connections"}, {"arguments", json::object()}};
  page.replies["tavik_status"] = {{"ok", true}, {"enabled", true}};
  // The listing carries library "L" from connect.
  EXPECT_EQ(call(*controlAgent, request), listed);
  EXPECT_EQ(page.calls.back().name, "tavik_status");
  EXPECT_EQ(page.calls.back().arguments, json::object());

  // Each status lists nothing: enabled false, ok missing, an empty object, and ok given as a
  // string.
  for (const json& status : {json{{"ok", true}, {"enabled", false}}, json{{"enabled", true}},
                             json::object(), json{{"ok", "true"}, {"enabled", true}}}) {
    page.replies["tavik_status"] = status;
    EXPECT_EQ(call(*controlAgent, request), none) << status;
  }
  page.replies["tavik_status"] = {{"ok", true}, {"enabled", true}};
  page.fail = true;
  EXPECT_EQ(call(*controlAgent, request), none);
  page.fail = false;

  // The pairing changes while the page answers: nothing is listed.
  page.hold = true;
  std::optional<json> reply;
  spawn<json>(controlAgent->receive(request), [&](auto r) { reply = std::get<1>(r); });
  queue.runUntilIdle();
  // Connecting, disconnecting and connecting again changes the ids while the status call waits, so
  // samePairing is false.
  connect(*controlAgent);
  controlAgent->disconnect();
  connect(*controlAgent);
  page.gate.resume(Unit{});
  queue.runUntilIdle();
  EXPECT_EQ(reply, none);

  // Without a page, connections still answers an empty listing, while other tools are refused with
  // PAIRING_REVOKED.
  controlAgent->execute = nullptr;
  EXPECT_EQ(call(*controlAgent, request), none);
  EXPECT_EQ(
      call(*controlAgent, {{"name", "tavik_status"}, {"arguments", {{"connectionId", "$C"}}}}),
      refused("PAIRING_REVOKED"));
}

TEST_F(ReceiveTest, PageFailureAndPairingChangesWhileThePageWorks) {
  page.fail = true;
  const json request = {{"name", "tavik_provide"}, {"arguments", {{"connectionId", "$C"}}}};
  // The page's thrown error becomes EXECUTION_FAILED.
  EXPECT_EQ(call(*controlAgent, request), refused("EXECUTION_FAILED"));
  page.fail = false;

  page.hold = true;
  std::optional<json> reply;
  spawn<json>(controlAgent->receive(withConnection(request, controlConnection)),
              [&](auto r) { reply = std::get<1>(r); });
  queue.runUntilIdle();
  controlAgent->disconnect();
  // Reconnecting gives a new connection id, which no longer matches the one receive copied before
  // the await.
  controlConnection = connect(*controlAgent);
  page.gate.resume(Unit{});
  queue.runUntilIdle();
  EXPECT_EQ(reply, refused("PAIRING_REVOKED"));
}

TEST_F(ReceiveTest, AntigravityThreadsBindToTheirWorkspaceFolder) {
  const auto connectThread = [&](const std::string& thread, const std::string& folder,
                                 const std::string& project) {
    return call(*antigravityAgent,
                antigravityCall(
                    "tavik_connect",
                    {{"threadId", thread}, {"projectId", project}, {"projectDirectory", folder}}));
  };
  const json context =
      antigravityCall("tavik_project_context", {{"threadId", "T"}, {"projectId", "P"}});

  // A connect whose reply says connected false records no binding for the thread.
  page.reply = {{"ok", true}, {"connected", false}};
  connectThread("T", "/w", "P");
  EXPECT_EQ(call(*antigravityAgent, context), refused("PROJECT_MATCH_REQUIRED"));  // not bound

  page.reply = {{"ok", true}, {"connected", true}};
  EXPECT_EQ(connectThread("T", "/w", "P"), page.reply);
  // Connecting the same thread to the same folder again passes the conflict check.
  EXPECT_EQ(connectThread("T", "/w", "P"), page.reply);  // the same folder again is fine
  // Thread T is bound to "/w", so connecting it to "/v" conflicts, even though that workspace's
  // project matches Q.
  EXPECT_EQ(connectThread("T", "/v", "Q"), refused("PROJECT_BINDING_CONFLICT"));
  EXPECT_EQ(connectThread("U", "/v", "Q"), page.reply);

  page.calls.clear();
  // T's bound folder "/w" supplies host-P, so the context call passes without a projectDirectory.
  EXPECT_EQ(call(*antigravityAgent, context), page.reply);
  EXPECT_EQ(page.calls.at(0).arguments,
            json({{"threadId", "antigravity:T"}, {"projectId", "host-P"}}));
  // The bound folder's project host-P does not match Q.
  EXPECT_EQ(call(*antigravityAgent,
                 antigravityCall("tavik_project_context", {{"threadId", "T"}, {"projectId", "Q"}})),
            refused("PROJECT_MATCH_REQUIRED"));

  // Equal operation ids in two threads derive two ids.
  page.calls.clear();
  call(*antigravityAgent,
       antigravityCall("tavik_provide",
                       {{"threadId", "T"}, {"projectId", "P"}, {"operationId", "o"}}));
  call(*antigravityAgent,
       antigravityCall("tavik_provide",
                       {{"threadId", "U"}, {"projectId", "Q"}, {"operationId", "o"}}));
  ASSERT_EQ(page.calls.size(), 2u);
  // The same operation id "o" in threads T and U derives two different ids.
  EXPECT_NE(page.calls[0].arguments["operationId"], page.calls[1].arguments["operationId"]);

  // The workspace's project changes while the page works.
  page.hold = true;
  std::optional<json> reply;
  spawn<json>(antigravityAgent->receive(withConnection(context, antigravityConnection)),
              [&](auto r) { reply = std::get<1>(r); });
  queue.runUntilIdle();
  workspaces["/w"] = "host-R";
  page.gate.resume(Unit{});
  queue.runUntilIdle();
  // The folder's project changed from host-P to host-R during the call, so the page's reply is
  // withheld.
  EXPECT_EQ(reply, refused("PAIRING_REVOKED"));
  page.hold = false;

  // A disconnect forgets every binding.
  antigravityAgent->disconnect();
  antigravityConnection = connect(*antigravityAgent);
  workspaces["/w"] = "host-P";
  // The binding is gone after reconnecting, even though "/w" is back to host-P.
  EXPECT_EQ(call(*antigravityAgent, context), refused("PROJECT_MATCH_REQUIRED"));

  antigravityAgent->workspaceProject = nullptr;
  // Without workspaceProject there is no workspace to match, so even a valid connect is refused.
  EXPECT_EQ(connectThread("T", "/w", "P"), refused("PROJECT_MATCH_REQUIRED"));
}

}  // namespace
}  // namespace velmira
