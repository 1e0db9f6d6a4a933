/*
 * Checks the project server in two ways. In process, it uses a fixture whose forward function
 * records each request and throws when its reply is null. As the built program, it runs the server
 * with arguments and standard input and judges it by exit status and both outputs. The fixture's
 * listed counter counts toolsListed callbacks, so tests can see when a tools/list would start
 * announcements.
 */
#include "mcp/project_mcp_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "common/agent_wire.h"
#include "common/json.h"
#include "testing/listening_socket.h"
#include "testing/mcp/mcp_test_support.h"
#include "testing/temp_dir.h"

namespace velmira::project_mcp {
namespace {

using nlohmann::json;
using velmira::testing::TempDir;
using velmira::testing::writeFile;

// Carries no params, so the reply names the server's default protocol version, as
// InitializeNamesTheServerByMode checks.
constexpr char kInitialize[] = R"({"jsonrpc":"2.0","id":1,"method":"initialize"})";

// Splices raw params text into a tools/call with id 2, so params can also be a bare string or an
// object with odd members.
json call(const std::string& params) {
  return json::parse(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":)" + params + "}");
}

class ProjectSessionTest : public ::testing::Test {
 protected:
  // The request is recorded before the null check, so forwarded shows every attempt, failed ones
  // included.
  Session make(bool antigravity) {
    return Session(
        tools, antigravity,
        [this](const json& request) {
          forwarded.push_back(request);
          if (reply.is_null()) throw std::runtime_error("no application");
          return reply;
        },
        [this] { ++listed; });
  }
  // Null when the session gives no reply; otherwise the reply must end in its only newline and
  // parse as an object.
  static json answer(Session& session, const json& message) {
    const auto text = session.handle(jsonCompact(message));
    if (!text) return nullptr;
    EXPECT_EQ(text->find('\n'), text->size() - 1) << "one line per reply";
    return *parseJsonObject(*text);
  }
  // Compares the whole result, so any change to failedResult shows here.
  static bool notConnected(const json& r) {
    return r["result"] == json::parse(R"({"content":[{"type":"text",
        "text":"VELMIRA_DESKTOP_NOT_CONNECTED"}],"isError":true})");
  }

  // The extra members check verbatim serving; tavik_audit and the nameless object are served but,
  // as ToolNamesAreMappedAndChecked shows, cannot be called.
  json tools = json::parse(R"([{"name":"velmira_connections","inputSchema":{"type":"object"},
      "x-extra":[1,"a/b"]},{"name":"velmira_status"},{"name":"tavik_audit"},{"title":"unnamed"}])");
  std::vector<json> forwarded;
  // The application's reply until a test changes it; a null value makes the forward function
  // throw.
  json reply = json::parse(R"({"ok":true,"connections":[]})");
  int listed = 0;
};

TEST_F(ProjectSessionTest, InitializeNamesTheServerByMode) {
  for (const bool antigravity : {false, true}) {
    Session session = make(antigravity);
    // The client's protocol version is echoed back.
    const json r = answer(session, json::parse(R"({"jsonrpc":"2.0","id":"i","method":"initialize",
        "params":{"protocolVersion":"2024-11-05"}})"));
    EXPECT_EQ(r["id"], "i");
    EXPECT_EQ(r["result"]["protocolVersion"], "2024-11-05");
    EXPECT_EQ(r["result"]["serverInfo"],
              json({{"name", antigravity ? "velmira-antigravity" : "velmira-desktop"},
                    {"version", "1.1.3"}}));
    EXPECT_EQ(r["result"]["capabilities"], json({{"tools", json::object()}}));
    // Pins the length of kInstructions: editing that text means changing this number.
    EXPECT_EQ(r["result"]["instructions"].get<std::string>().size(), 487u);
    EXPECT_EQ(answer(session, json::parse(kInitialize))["result"]["protocolVersion"], "2025-06-18");
  }
}

// Before initialize both tool methods get -32601 and nothing reaches the application, while ping
// is answered, even with a null id.
TEST_F(ProjectSessionTest, ToolMethodsNeedInitialize) {
  Session session = make(true);
  const json unsupported = {{"code", -32601}, {"message", "Unsupported method"}};
  EXPECT_EQ(answer(session, json::parse(R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})")),
            json::parse(R"({"jsonrpc":"2.0","id":0,
                "error":{"code":-32601,"message":"Unsupported method"}})"));
  EXPECT_EQ(answer(session, call(R"({"name":"velmira_status"})"))["error"], unsupported);
  EXPECT_EQ(answer(session, json::parse(R"({"jsonrpc":"2.0","id":null,"method":"ping"})")),
            json::parse(R"({"jsonrpc":"2.0","id":null,"result":{}})"));
  EXPECT_TRUE(forwarded.empty());
  EXPECT_EQ(listed, 0);

  answer(session, json::parse(kInitialize));
  const json list =
      answer(session, json::parse(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"));
  // Served verbatim, the nameless object included, and listing runs the callback once in
  // antigravity mode.
  EXPECT_EQ(list["result"]["tools"], tools) << "served verbatim";
  EXPECT_EQ(listed, 1);
  // After initialize an unknown method still gets the unsupported error.
  EXPECT_EQ(
      answer(session, json::parse(R"({"jsonrpc":"2.0","id":4,"method":"prompts/list"})"))["error"],
      unsupported);
}

TEST_F(ProjectSessionTest, LinesThatGetNoReply) {
  Session session = make(false);
  // None of these is a request: no id, a method that is not a string, a numeric jsonrpc, a batch,
  // trailing text, a bare number, an empty line, and a raw byte in the method.
  const char* silent[] = {
      R"({"jsonrpc":"2.0","method":"initialize"})",
      R"({"jsonrpc":"2.0","id":1,"method":["ping"]})",
      R"({"jsonrpc":2,"id":1,"method":"ping"})",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"} x)",
      "7",
      "",
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"p\xe9ng\"}",
  };
  for (const char* line : silent) EXPECT_FALSE(session.handle(line)) << line;
}

TEST_F(ProjectSessionTest, ToolNamesAreMappedAndChecked) {
  struct Case {
    const char* params;
    const char* forwardedName;  // null: refused without contacting the application
  } cases[] = {
      {R"({"name":"velmira_connections"})", "tavik_connections"},
      {R"({"name":"tavik_connections"})", "tavik_connections"},
      {R"({"name":"velmira_status","arguments":{"connectionId":"c/1"}})", "tavik_status"},
      {R"({"name":"tavik_audit"})", nullptr},  // listed only under the socket's prefix
      {R"({"name":"velmira_audit"})", nullptr},
      {R"({"name":"velmira_unknown"})", nullptr},
      {R"({"name":"connections"})", nullptr},
      {R"({"name":"velmira_status","arguments":[]})", nullptr},
      {R"({"name":"velmira_status","arguments":null})", nullptr},
      {R"({"name":5})", nullptr},
      {R"({})", nullptr},
      {R"("velmira_status")", nullptr},
  };
  Session session = make(false);
  answer(session, json::parse(kInitialize));
  for (const auto& c : cases) {
    // Cleared per case so a refusal is seen to forward nothing.
    forwarded.clear();
    const json r = answer(session, call(c.params));
    if (!c.forwardedName) {
      EXPECT_TRUE(notConnected(r)) << c.params;
      EXPECT_TRUE(forwarded.empty()) << c.params;
      continue;
    }
    ASSERT_EQ(forwarded.size(), 1u) << c.params;
    const json params = json::parse(c.params);
    // Arguments pass unchanged, or as an empty object when absent; no client member is added in
    // the default mode.
    EXPECT_EQ(forwarded[0], json({{"name", c.forwardedName},
                                  {"arguments", params.value("arguments", json::object())}}));
  }
}

TEST_F(ProjectSessionTest, AntigravityModeNamesItsClient) {
  Session session = make(true);
  answer(session, json::parse(kInitialize));
  answer(session, call(R"({"name":"velmira_connections","arguments":{"threadId":"t"}})"));
  ASSERT_EQ(forwarded.size(), 1u);
  // In antigravity mode the forwarded request gains the client member.
  EXPECT_EQ(forwarded[0], json::parse(R"({"name":"tavik_connections",
      "arguments":{"threadId":"t"},"client":"velmira-antigravity"})"));

  Session codex = make(false);
  answer(codex, json::parse(kInitialize));
  answer(codex, json::parse(R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"));
  EXPECT_EQ(listed, 0) << "no readiness in the default mode";
}

// Only a boolean false ok makes an error; the string "false" and 0 do not, nor does a reply with
// no ok.
TEST_F(ProjectSessionTest, RepliesBecomeToolResults) {
  struct Case {
    const char* reply;  // "null": the exchange failed
    bool isError;
  } cases[] = {
      {R"({"ok":true,"items":["a/b"]})", false},
      {R"({"ok":false,"error":"PAIRING_REVOKED"})", true},
      {R"({"ok":false,"error":"REQUEST_TIMED_OUT","retrySameOperation":true})", true},
      {R"({"connections":[]})", false},
      {R"({"ok":"false"})", false},
      {R"({"ok":0})", false},
  };
  Session session = make(false);
  answer(session, json::parse(kInitialize));
  for (const auto& c : cases) {
    reply = json::parse(c.reply);
    const json r = answer(session, call(R"({"name":"velmira_status"})"));
    EXPECT_EQ(r["result"]["isError"], c.isError) << c.reply;
    EXPECT_EQ(r["result"]["structuredContent"], reply) << c.reply;
    ASSERT_EQ(r["result"]["content"].size(), 1u);
    EXPECT_EQ(r["result"]["content"][0]["type"], "text");
    // The text content is the same reply in compact form.
    EXPECT_EQ(*parseJsonObject(r["result"]["content"][0]["text"].get<std::string>()), reply);
  }
  // A null reply makes forward throw, which the session turns into the not-connected result.
  reply = nullptr;
  EXPECT_TRUE(notConnected(answer(session, call(R"({"name":"velmira_status"})"))));
}

TEST(ProjectCommandLine, AcceptsOnlyTheExactForm) {
  using Args = std::vector<const char*>;
  const Args good = {"p", "--socket", "/tmp/s.sock", "--tools", "/a/tools.json"};
  EXPECT_TRUE(parseCommandLine(5, good.data()));
  // A missing pair, swapped order, relative paths, an empty path and an extra argument are each
  // refused.
  const Args bad[] = {
      {"p", "--socket", "/tmp/s.sock"},
      {"p", "--tools", "/a/tools.json", "--socket", "/tmp/s.sock"},
      {"p", "--socket", "tmp/s.sock", "--tools", "/a/tools.json"},
      {"p", "--socket", "/tmp/s.sock", "--tools", "tools.json"},
      {
          "p",
          "--socket",
          "/tmp/s.sock",
          "--tools",
          "",
      },
      {"p", "--socket", "/tmp/s.sock", "--tools", "/a/tools.json", "extra"},
  };
  for (const auto& args : bad) {
    EXPECT_FALSE(parseCommandLine(static_cast<int>(args.size()), args.data())) << args.size();
  }
  EXPECT_TRUE(isAntigravityMode("/x/antigravity-tools.json"));
  EXPECT_FALSE(isAntigravityMode("/x/tools.json"));
  // Only an exact file name turns the mode on.
  EXPECT_FALSE(isAntigravityMode("/x/antigravity-tools.json.bak"));
}

// Each run has an initialize line on input, yet a bad command line or tools file ends it with
// status 64 and no output at all.
TEST(ProjectProgram, ExitStatus64ForABadStartWithNoOutput) {
  TempDir dir;
  const auto program = mcp::testing::bundledProgram("Agent/velmira-project-mcp");
  const std::pair<const char*, const char*> toolFiles[] = {
      {"object.json", R"({"tools":[]})"},
      {"scalars.json", R"([{"name":"velmira_a"},3])"},
      {"broken.json", R"([{"name":"velmira_a"})"},
  };
  std::vector<std::vector<std::string>> runs = {
      {"--socket", "/tmp/x.sock"},
      {"--tools", (dir / "ok.json").string(), "--socket", "/tmp/x.sock"},
      {"--socket", "x.sock", "--tools", (dir / "ok.json").string()},
      {"--socket", "/tmp/x.sock", "--tools", (dir / "ok.json").string(), "more"},
      {"--socket", "/tmp/x.sock", "--tools", (dir / "missing.json").string()},
      {"--socket", "/tmp/x.sock", "--tools", dir.path().string()},
  };
  // Written after the runs above are built; the runs that use it fail on their argument form
  // anyway.
  writeFile(dir / "ok.json", "[]");
  for (const auto& [name, bytes] : toolFiles) {
    writeFile(dir / name, bytes);
    runs.push_back({"--socket", "/tmp/x.sock", "--tools", (dir / name).string()});
  }
  for (const auto& args : runs) {
    const auto r = mcp::testing::runProgram(program, args, std::string(kInitialize) + "\n");
    EXPECT_EQ(r.status, 64) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, "") << args.back();
  }
}

// A FIFO at the tools path is as unreadable as any other item: exit 64 at once. Were the
// server to wait on it for a writer, the test opens one after a while, so it ends either way.
TEST(ProjectProgram, FifoToolsFileExits64WithoutWaiting) {
  TempDir dir;
  const auto fifo = dir / "tools.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Runs asynchronously so the test can step in if the server blocks opening the FIFO.
  auto run = std::async(std::launch::async, [&] {
    return mcp::testing::runProgram(mcp::testing::bundledProgram("Agent/velmira-project-mcp"),
                                    {"--socket", "/tmp/x.sock", "--tools", fifo.string()},
                                    std::string(kInitialize) + "\n");
  });
  bool waitedForAWriter = false;
  if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    // Non-blocking, so this open fails at once when no reader has the FIFO open.
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    waitedForAWriter = writer >= 0;  // only a reader that has it open lets this succeed
    if (writer >= 0) ::close(writer);
  }
  const auto r = run.get();
  // Had the server waited on the FIFO, the writer's open would have succeeded.
  EXPECT_FALSE(waitedForAWriter);
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
}

TEST(ProjectProgram, ServesRawLinesUntilEndOfInput) {
  TempDir dir;
  writeFile(dir / "tools.json", R"([{"name":"velmira_status"}])");
  const auto program = mcp::testing::bundledProgram("Agent/velmira-project-mcp");
  const std::string ping = R"({"jsonrpc":"2.0","id":9,"method":"ping"})";
  // The at-cap line holds 4'194'304 bytes before its newline and is answered; the over-cap line,
  // one byte longer, is dropped without ending the input.
  const std::string atCap = ping + std::string(4'194'304 - ping.size(), ' ') + "\n";
  const std::string overCap = ping + std::string(4'194'305 - ping.size(), ' ') + "\n";
  // The CRLF initialize is answered; the line with raw bytes in its string id gets no reply.
  const std::string input =
      std::string(kInitialize) + "\r\n" +
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xc0\xaf\",\"method\":\"ping\"}\n" + overCap + atCap +
      R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"tools/call","params":{"name":"velmira_status"}})";
  // No application listens: the call fails, the server goes on to the end of its input.
  const auto r = mcp::testing::runProgram(
      program,
      {"--socket", (dir / "absent.sock").string(), "--tools", (dir / "tools.json").string()},
      input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<json> replies;
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    replies.push_back(*parseJsonObject(r.out.substr(at, end - at)));
  }
  // Three replies: initialize, the at-cap ping and the call; the other lines are silent, and the
  // last line is answered without a closing newline.
  ASSERT_EQ(replies.size(), 3u) << r.out;
  EXPECT_EQ(replies[0]["id"], 1);
  EXPECT_EQ(replies[1]["id"], 9);
  // A numeric id above the signed 64-bit range comes back unchanged.
  EXPECT_EQ(replies[2]["id"].get<std::uint64_t>(), 18446744073709551615u);
  EXPECT_EQ(replies[2]["result"]["content"][0]["text"], "VELMIRA_DESKTOP_NOT_CONNECTED");
}

// A host that lists the tools and ends the session at once still has the host announced: the
// server's end of input waits for the first readiness call.
TEST(ProjectProgram, ASessionEndingRightAfterItsToolListStillAnnouncesTheHost) {
  TempDir dir;
  writeFile(dir / "antigravity-tools.json", R"([{"name":"velmira_global_plans"}])");
  const std::string socket = (dir / "antigravity.sock").string();
  // The test plays the application on the socket path given to the program.
  UniqueFd listener = testing::listenUnixSocket(socket);
  ASSERT_TRUE(listener);
  json received;
  std::thread application([&] {
    pollfd ready{listener.get(), POLLIN, 0};
    // Waits up to 10 s for the server's readiness call, then serves that one connection and
    // answers ok.
    if (::poll(&ready, 1, 10'000) != 1) return;
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    try {
      received = DesktopAgentWire::read(connection.get());
      DesktopAgentWire::write({{"ok", true}}, connection.get());
    } catch (const std::exception&) {
      // the server went before its call was whole
    }
  });
  const auto r = mcp::testing::runProgram(
      mcp::testing::bundledProgram("Agent/velmira-project-mcp"),
      {"--socket", socket, "--tools", (dir / "antigravity-tools.json").string()},
      std::string(kInitialize) + "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" + "\n");
  // If no connection arrives within the 10 s, received stays null and the check below fails.
  application.join();
  EXPECT_EQ(r.status, 0);
  // The readiness call carries the client and empty arguments, with no prefix rewriting.
  EXPECT_EQ(received, json::parse(R"({"name":"antigravity_client_ready",
      "client":"velmira-antigravity","arguments":{}})"));
}

// With SIGPIPE ignored, writing both initialize replies to a closed standard output fails quietly
// and the program still exits 0.
TEST(ProjectProgram, ClosedOutputIsNotASignalDeath) {
  TempDir dir;
  writeFile(dir / "tools.json", "[]");
  const auto r = mcp::testing::runProgram(
      mcp::testing::bundledProgram("Agent/velmira-project-mcp"),
      {"--socket", "/tmp/absent.sock", "--tools", (dir / "tools.json").string()},
      std::string(kInitialize) + "\n" + kInitialize + "\n", /*closeOutput=*/true);
  EXPECT_EQ(r.status, 0);
}

}  // namespace
}  // namespace velmira::project_mcp
