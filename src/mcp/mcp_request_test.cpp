#include "mcp/mcp_request.h"

#include <gtest/gtest.h>

#include "mcp/creation_context_server.h"
#include "mcp/project_mcp_server.h"

namespace velmira::mcp {
namespace {

// Both servers answer every id as it came, byte for byte: numbers no reader keeps exactly
// included, on a line that begins with a byte order mark too.
TEST(McpRequest, EveryIdComesBackAsItCame) {
  CreationMCP::Session creation("/nonexistent/velmira-test/context.json");
  project_mcp::Session project(nlohmann::json::array(), false,
                               [](const nlohmann::json& request) { return request; });
  const char* ids[] = {"123456789012345678901234567890",
                       "1e400",
                       "-1E-400",
                       "18446744073709551616",
                       "-9223372036854775809",
                       "1.50",
                       "0",
                       "7",
                       "\"text\"",
                       "null",
                       "{\"a\":[1,\"}\"]}"};
  for (const char* id : ids) {
    for (const std::string& line :
         {std::string(R"({"jsonrpc":"2.0","method":"ping","id":)") + id + "}",
          std::string(R"({"id" : )") + id + R"( , "jsonrpc":"2.0","method":"ping"})",
          std::string("\xEF\xBB\xBF ") + R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}"}) {
      for (const auto& reply : {creation.handle(line), project.handle(line)}) {
        ASSERT_TRUE(reply) << line;
        const auto value = nlohmann::json::parse(std::string(id), nullptr, false);
        if (value.is_discarded() || value.is_number()) {
          EXPECT_NE(reply->find(std::string("\"id\":") + id + ","), std::string::npos) << *reply;
        } else {
          EXPECT_EQ(nlohmann::json::parse(*reply)["id"], value) << *reply;
        }
      }
    }
  }
}

// A number id that is not JSON, or a line that is not JSON around a fine one, gets no reply.
TEST(McpRequest, MalformedNumberIdsAndLinesGetNoReply) {
  const char* silent[] = {
      R"({"jsonrpc":"2.0","method":"ping","id":01})",
      R"({"jsonrpc":"2.0","method":"ping","id":1.})",
      R"({"jsonrpc":"2.0","method":"ping","id":1e})",
      R"({"jsonrpc":"2.0","method":"ping","id":+1})",
      R"({"jsonrpc":"2.0","method":"ping","id":1e400,})",
      R"({"jsonrpc":"2.0","method":"ping","id":1e400)",
      R"({"jsonrpc":"2.0","method":"ping","id":[1e400]})",
      R"({"jsonrpc":"2.0","method":"ping","id":12 34})",
  };
  for (const char* line : silent) EXPECT_FALSE(parseRequest(line)) << line;
  // (An id is a string, a number or null; a container holding a number no reader keeps is no
  // request.) The last of a repeated id counts, as the reader keeps it.
  auto request = parseRequest(R"({"jsonrpc":"2.0","method":"ping","id":1e400,"\u0069d":"x"})");
  ASSERT_TRUE(request);
  EXPECT_FALSE(request->idText);
  EXPECT_EQ(request->id, "x");
  request = parseRequest(R"({"jsonrpc":"2.0","id":"x","method":"ping","id":2e400})");
  ASSERT_TRUE(request);
  EXPECT_EQ(request->idText, "2e400");
}

// The scan for number ids steps over escapes in texts, whose quotes would otherwise turn the
// rest of the line inside out; of two number ids, the reply carries the one the reader keeps.
TEST(McpRequest, NumberIdsPastEscapedTextsAndRepeatedIds) {
  CreationMCP::Session creation("/nonexistent/velmira-test/context.json");
  project_mcp::Session project(nlohmann::json::array(), false,
                               [](const nlohmann::json& request) { return request; });
  const std::string big = "123456789012345678901234567890";
  const std::pair<std::string, std::string> cases[] = {
      {R"({"jsonrpc":"2.0","method":"ping","params":{"q":"a \" b"},"id":)" + big + "}", big},
      {R"({"jsonrpc":"2.0","method":"ping","params":{"q":"C:\\","r":"x"},"id":)" + big + "}", big},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping","id":)" + big + "}", big},
      {R"({"jsonrpc":"2.0","id":)" + big + R"(,"method":"ping","id":-2E-400})", "-2E-400"},
  };
  for (const auto& [line, id] : cases) {
    const auto request = parseRequest(line);
    ASSERT_TRUE(request) << line;
    EXPECT_EQ(request->idText, id) << line;
    for (const auto& reply : {creation.handle(line), project.handle(line)}) {
      ASSERT_TRUE(reply) << line;
      EXPECT_NE(reply->find("\"id\":" + id + ","), std::string::npos) << *reply;
    }
  }
}

}  // namespace
}  // namespace velmira::mcp
