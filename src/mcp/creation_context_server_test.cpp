/*
 * Tests the creation-context server at two levels. CreationSessionTest drives a Session in
 * process, one request line at a time, against a context file in a fresh temporary directory. The
 * CreationContextProgram tests run the bundled program over standard input and output. The
 * fixture's reply helper checks that each reply is exactly one newline-ended line before parsing
 * it. Tool tests send kInitialize first because tools/list and tools/call are refused until then.
 * Between calls the context file is rewritten, removed or replaced, which shows that each call
 * reads it afresh.
 */
#include "mcp/creation_context_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/json.h"
#include "testing/mcp/mcp_test_support.h"
#include "testing/temp_dir.h"

namespace velmira::CreationMCP {
namespace {

using nlohmann::json;
using velmira::testing::TempDir;
using velmira::testing::writeFile;

// Asks for a supported protocol version; the tests use it only to open the session.
constexpr char kInitialize[] =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})";
// Carries no arguments member, which callTool accepts as it would an empty object.
constexpr char kCall[] =
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tavik_creation_context"}})";

class CreationSessionTest : public ::testing::Test {
 protected:
  // Returns null for a line that got no reply; otherwise it asserts the text's only newline is its
  // last byte, so replies can be framed by newlines.
  json reply(std::string_view line) {
    auto text = session.handle(line);
    if (!text) return nullptr;
    EXPECT_EQ(text->back(), '\n');
    EXPECT_EQ(text->find('\n'), text->size() - 1) << "one line per reply";
    return *parseJsonObject(*text);
  }
  // Sends initialize, then one tool call, and returns the call's reply.
  json initialized() {
    reply(kInitialize);
    return reply(kCall);
  }
  // Matches only the fixed failure result: isError set, the stop text as content and no
  // structuredContent, so no cause of the failure reaches the client.
  bool failed(const json& r) {
    return r["result"]["isError"] == true &&
           r["result"]["content"][0]["text"] == kToolFailureText &&
           !r["result"].contains("structuredContent");
  }

  // Members are built in declaration order, so dir exists before context names a path in it and
  // session keeps that path; each test creates the file itself.
  TempDir dir;
  std::filesystem::path context = dir / "context.json";
  Session session{context};
};

// A supported requested version is echoed, while an unknown version, a numeric one or missing
// params each get the fallback 2025-06-18.
TEST_F(CreationSessionTest, InitializeNegotiatesTheProtocolVersion) {
  struct Case {
    const char* line;
    const char* version;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       "2024-11-05"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})",
       "2025-06-18"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":20241105}})",
       "2025-06-18"},
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize"})", "2025-06-18"},
  };
  for (const auto& c : cases) {
    const json r = reply(c.line);
    EXPECT_EQ(r["result"]["protocolVersion"], c.version) << c.line;
    EXPECT_EQ(r["result"]["serverInfo"], json({{"name", "tavik-creation"}, {"version", "1.0.0"}}));
    EXPECT_EQ(r["result"]["capabilities"], json({{"tools", json::object()}}));
    // Pins only the length of the instruction text, so an edit to kInstructions must update this
    // number.
    EXPECT_EQ(r["result"]["instructions"].get<std::string>().size(), 269u);
  }
}

// Before initialize, tools/list and tools/call get error -32601 with kUnsupportedMethod while ping
// is still answered; after it, the single tool is listed and other methods such as resources/list
// stay refused.
TEST_F(CreationSessionTest, ToolMethodsNeedInitializePingDoesNot) {
  const json unsupported = {{"code", -32601}, {"message", kUnsupportedMethod}};
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})")["error"], unsupported);
  EXPECT_EQ(reply(kCall)["error"], unsupported);
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":8,"method":"ping"})")["result"], json::object());
  reply(kInitialize);
  const json list = reply(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})");
  ASSERT_EQ(list["result"]["tools"].size(), 1u);
  const json& tool = list["result"]["tools"][0];
  EXPECT_EQ(tool["name"], "tavik_creation_context");
  EXPECT_EQ(tool["inputSchema"]["type"], "object");
  // No output schema is declared, though a served result carries structuredContent.
  EXPECT_FALSE(tool.contains("outputSchema"));
  EXPECT_EQ(tool["description"].get<std::string>().size(), 154u);
  EXPECT_EQ(reply(R"({"jsonrpc":"2.0","id":10,"method":"resources/list"})")["error"], unsupported);
}

// Each of these lines is dropped without reply. They are a notification without id, trailing data
// after the object, a wrong or non-string jsonrpc, a missing jsonrpc, a non-string method, a
// batch, a bare string, empty or non-JSON text, and invalid UTF-8.
TEST_F(CreationSessionTest, LinesThatGetNoReply) {
  const char* silent[] = {
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
      R"({"jsonrpc":"2.0","id":1,"method":"ping"}{"x":1})",
      R"({"jsonrpc":"1.0","id":1,"method":"ping"})",
      R"({"jsonrpc":2.0,"id":1,"method":"ping"})",
      R"({"id":1,"method":"ping"})",
      R"({"jsonrpc":"2.0","id":1,"method":5})",
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",  // batches are not served
      R"("ping")",
      "",
      "not json",
      "{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"ping\"}",  // invalid UTF-8
  };
  for (const char* line : silent) EXPECT_FALSE(session.handle(line)) << line;
}

// Includes number ids no double holds exactly, such as 18446744073709551615 (2^64 - 1) and
// -9007199254740993, which replyTo must copy from the request text.
TEST_F(CreationSessionTest, IdsAreEchoedUnchanged) {
  const char* ids[] = {
      "0",   "null",        R"("abc/d")", "18446744073709551615", "-9007199254740993",
      "1.5", R"({"k":[1]})"};
  for (const char* id : ids) {
    // The id is the last member, after method, so the number-id scan must find it at the end of
    // the object.
    const std::string line = std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}";
    const auto text = session.handle(line);
    ASSERT_TRUE(text) << id;
    EXPECT_EQ((*parseJsonObject(*text))["id"], *parseJson(id)) << id;
  }
}

TEST_F(CreationSessionTest, RepliesHaveSortedKeysAndEscapedSlashes) {
  writeFile(context, R"({"requestId":"req-1","path":"a/b"})");
  reply(kInitialize);
  const auto text = session.handle(kCall);
  ASSERT_TRUE(text);
  // The rfind from position 0 yields 0 only when the text starts with this prefix, which proves
  // the sorted order id, jsonrpc, result.
  EXPECT_EQ(text->rfind(R"({"id":2,"jsonrpc":"2.0","result":{"content":)", 0), 0u) << *text;
  // A slash inside the served file's strings is written escaped in the reply.
  EXPECT_NE(text->find(R"("path":"a\/b")"), std::string::npos) << *text;
}

// Each call rereads the file. A rewrite is served at the next call with its exact bytes as text,
// and a removed file gives the failure result.
TEST_F(CreationSessionTest, ServesTheCurrentFileAtEveryCall) {
  writeFile(context, R"({"requestId":"req-1","goal":"first"})");
  json r = initialized();
  EXPECT_EQ(r["result"]["isError"], false);
  EXPECT_EQ(r["result"]["content"][0]["text"], R"({"requestId":"req-1","goal":"first"})");
  EXPECT_EQ(r["result"]["structuredContent"]["goal"], "first");

  // Non-ASCII UTF-8 and the trailing newline must survive unchanged in the text content.
  writeFile(context, "{\"requestId\":\"req-2\",\"goal\":\"\xe7\xac\xac\xe4\xba\x8c\"}\n");
  r = reply(kCall);
  EXPECT_EQ(r["result"]["structuredContent"]["requestId"], "req-2");
  EXPECT_EQ(r["result"]["content"][0]["text"],
            "{\"requestId\":\"req-2\",\"goal\":\"\xe7\xac\xac\xe4\xba\x8c\"}\n");

  std::filesystem::remove(context);
  EXPECT_TRUE(failed(reply(kCall)));
}

// An empty arguments object and an arguments array are both served, since callTool checks
// emptiness only for an object. A non-empty object, another name, no name or non-object params are
// refused.
TEST_F(CreationSessionTest, ToolNameAndArguments) {
  writeFile(context, R"({"requestId":"r"})");
  reply(kInitialize);
  struct Case {
    const char* params;
    bool served;
  } cases[] = {
      {R"({"name":"tavik_creation_context"})", true},
      {R"({"name":"tavik_creation_context","arguments":{}})", true},
      {R"({"name":"tavik_creation_context","arguments":[]})", true},
      {R"({"name":"tavik_creation_context","arguments":{"x":1}})", false},
      {R"({"name":"velmira_creation_context"})", false},
      {R"({})", false},
      {R"("tavik_creation_context")", false},
  };
  for (const auto& c : cases) {
    const json r = reply(std::string(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":)") +
                         c.params + "}");
    EXPECT_EQ(r["result"]["isError"], !c.served) << c.params;
    if (!c.served) {
      EXPECT_TRUE(failed(r)) << c.params;
    }
  }
}

TEST_F(CreationSessionTest, RefusesFilesThatAreNotACurrentRequest) {
  const std::string head = R"({"requestId":"r","pad":")";
  // The file size is head.size() + (cap - head.size() - 2) + 2, exactly kMaximumContextBytes, so
  // one appended space crosses the cap.
  const std::string atCap = head + std::string(kMaximumContextBytes - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(atCap.size(), kMaximumContextBytes);
  struct Case {
    const char* name;
    std::string bytes;
    bool served;
  } cases[] = {
      {"exactly at the cap", atCap, true},
      {"one byte over the cap", atCap + " ", false},
      {"no requestId", R"({"goal":"g"})", false},
      {"numeric requestId", R"({"requestId":5})", false},
      {"an array", R"([{"requestId":"r"}])", false},
      {"not JSON", "requestId", false},
      {"invalid UTF-8 in a string", "{\"requestId\":\"r\",\"g\":\"\xc3\x28\"}", false},
  };
  // Initializes once; each case then rewrites the same file before its call.
  reply(kInitialize);
  for (const auto& c : cases) {
    writeFile(context, c.bytes);
    const json r = reply(kCall);
    EXPECT_EQ(r["result"]["isError"], !c.served) << c.name;
    if (!c.served) {
      EXPECT_TRUE(failed(r)) << c.name;
    }
  }
}

// A symlink, even one to a valid file, is refused, as are a directory and a FIFO.
TEST_F(CreationSessionTest, RefusesLinksDirectoriesAndFifos) {
  const auto real = dir / "real.json";
  writeFile(real, R"({"requestId":"r"})");
  reply(kInitialize);
  std::filesystem::create_symlink(real, context);
  EXPECT_TRUE(failed(reply(kCall)));
  std::filesystem::remove(context);
  std::filesystem::create_directory(context);
  EXPECT_TRUE(failed(reply(kCall)));
  std::filesystem::remove(context);
  ASSERT_EQ(::mkfifo(context.c_str(), 0600), 0);
  EXPECT_TRUE(failed(reply(kCall)));  // refused at once, never blocks waiting for a writer
}

// Any malformed command line exits with status 2, writes the fixed rejected line to standard error
// and writes nothing to standard output.
TEST(CreationContextProgram, ExitStatusesAndStandardError) {
  const auto program = mcp::testing::bundledProgram("AI/velmira-creation-context");
  const std::vector<std::vector<std::string>> badArguments = {
      {},
      {"--creation-context"},
      {"--creation-context", "relative/context.json"},
      {"--context", "/tmp/context.json"},
      {"--creation-context", "/tmp/context.json", "extra"},
  };
  for (const auto& args : badArguments) {
    const auto r = mcp::testing::runProgram(program, args, kInitialize);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, kRejectedLine);
    EXPECT_EQ(r.out, "");
  }

  TempDir dir;
  writeFile(dir / "context.json", R"({"requestId":"r"})");
  // The padding alone is kMaximumLineBytes, so this line exceeds the cap, and LineReader skips it
  // whole and the ping with id 5 gets no reply.
  const std::string overLong = R"({"jsonrpc":"2.0","id":5,"method":"ping","pad":")" +
                               std::string(kMaximumLineBytes, ' ') + "\"}\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":6,"method":"ping"})";
  // Pads the line to exactly the cap. Its carriage return is stripped before the cap is applied,
  // so it fits and id 6 is answered.
  const std::string atLimit = ping + std::string(kMaximumLineBytes - ping.size(), ' ') + "\r\n";
  ASSERT_EQ(atLimit.size(), kMaximumLineBytes + 2);
  // The last line has no newline: end of input still ends it.
  const std::string input = std::string(kInitialize) + "\r\n" + overLong + atLimit + kCall;
  const auto r =
      mcp::testing::runProgram(program, {"--creation-context", (dir / "context.json")}, input);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<json> replies;
  // Splits standard output on newlines, and each segment must parse as one reply object.
  for (std::size_t at = 0, end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    replies.push_back(*parseJsonObject(r.out.substr(at, end - at)));
  }
  ASSERT_EQ(replies.size(), 3u) << r.out;
  EXPECT_EQ(replies[0]["id"], 1);
  EXPECT_EQ(replies[1]["id"], 6);
  EXPECT_EQ(replies[2]["result"]["structuredContent"], json({{"requestId", "r"}}));
}

// With standard output closed, writing the initialize reply fails, and that error ends the program
// with status 2 and the fixed line; the context path is never read because no tool is called.
TEST(CreationContextProgram, BrokenStandardOutputExitsWithStatus2) {
  const auto r = mcp::testing::runProgram(
      mcp::testing::bundledProgram("AI/velmira-creation-context"),
      {"--creation-context", "/nonexistent/context.json"}, std::string(kInitialize) + "\n",
      /*closeOutput=*/true);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, kRejectedLine);
}

}  // namespace
}  // namespace velmira::CreationMCP
