#include "common/json_string.h"

#include <gtest/gtest.h>

#include <string>

namespace velmira {
namespace {

// Runs are copied a block at a time: a byte that needs care must be caught at every offset
// within and across blocks, and at the very end, in each style the writers use.
TEST(JsonString, EachStyleCatchesEachByteAtEveryOffset) {
  struct Case {
    std::string special;
    std::string plain;  // as written without '/' escaped
    std::string slash;  // as written with '/' escaped
    bool wellFormed = true;
  };
  const Case cases[] = {
      {"/", "/", "\\/"},
      {"\"", "\\\"", "\\\""},
      {"\\", "\\\\", "\\\\"},
      {"\x01", "\\u0001", "\\u0001"},
      {"\n", "\\n", "\\n"},
      {"\x7f", "\x7f", "\x7f"},
      {"\xc3\xa9/", "\xc3\xa9/", "\xc3\xa9\\/"},
      {"\xff", "\xff", "\xff", false},
      {"\xe2\x82/", "\xe2\x82/", "\xe2\x82\\/", false},  // cut short, then a slash
  };
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (std::size_t length : {at, at + 1, at + 17, std::size_t{64}}) {
        const std::string before(at, 'a');
        const std::string after(length - at, 'b');
        const std::string text = before + c.special + after;
        const std::string context = "byte " + std::to_string(int(c.special[0])) + " at " +
                                    std::to_string(at) + " of " + std::to_string(length);
        std::string out = "x";
        ASSERT_TRUE(appendJsonString(out, text)) << context;
        ASSERT_EQ(out, "x\"" + before + c.plain + after + "\"") << context;
        out = "x";
        ASSERT_TRUE(appendJsonString(out, text, {.escapeSlash = true})) << context;
        ASSERT_EQ(out, "x\"" + before + c.slash + after + "\"") << context;
        out = "x";
        ASSERT_EQ(appendJsonString(out, text, {.requireUtf8 = true}), c.wellFormed) << context;
        ASSERT_EQ(out, c.wellFormed ? "x\"" + before + c.plain + after + "\"" : "x") << context;
      }
    }
  }
}

}  // namespace
}  // namespace velmira
