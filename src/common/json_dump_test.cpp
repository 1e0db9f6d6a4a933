#include "common/json_dump.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velmira {
namespace {

using nlohmann::json;

std::string reference(const json& v) {
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

TEST(JsonDump, WritesEveryKindOfValueAsNlohmannDoes) {
  const json values[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(),
      0.0,
      -0.0,
      1.0,
      0.1,
      1e100,
      -2.5e-300,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      "",
      "plain text",
      "quote \" backslash \\ slash / tab \t nl \n cr \r bs \b ff \f",
      std::string("nul \0 unit \x1f del \x7f", 19),
      "\xc3\xa9 \xe8\xb5\x84 \xf0\x9f\x93\x9d",
      json::array(),
      json::object(),
      json::array({1, "two", nullptr, json::array({json::object()}), 3.5}),
      json::object({{"b", 1}, {"a", json::object({{"", "x"}, {"\"", json::array()}})}}),
      json::binary({1, 2, 255}, 7),
      json(json::value_t::discarded),
  };
  for (const auto& v : values) EXPECT_EQ(jsonDump(v), reference(v)) << reference(v);
}

TEST(JsonDump, ReplacesIllFormedUtf8AsNlohmannDoes) {
  const std::string replacement = "\xef\xbf\xbd";
  struct Case {
    std::string text;
    std::string written;  // between the quotation marks
  };
  const Case cases[] = {
      {"a\xff"
       "b",
       "a" + replacement + "b"},
      {"\xc0\xaf", replacement + replacement},  // overlong "/"
      {"\xe0\x80\xaf", replacement + replacement + replacement},
      {"\xed\xa0\x80", replacement + replacement + replacement},  // encoded surrogate
      {"\xf4\x90\x80\x80", replacement + replacement + replacement + replacement},
      {"\xe2\x82", replacement},  // cut short at the end
      {"\xe2\x82"
       "x\"",
       replacement + "x\\\""},  // cut short before ASCII
      {"\x80", replacement},    // lone continuation byte
      {"ok \xe2\x82\xac \xf5", "ok \xe2\x82\xac " + replacement},
  };
  for (const auto& c : cases) {
    const json v = c.text;
    EXPECT_EQ(jsonDump(v), reference(v));
    EXPECT_EQ(jsonDump(v), "\"" + c.written + "\"") << c.written;
    // In a key, in an array and beside well-formed strings.
    const json nested = json::object({{c.text, json::array({c.text, "\xe2\x82\xac", 1.5})}});
    EXPECT_EQ(jsonDump(nested), reference(nested));
  }
}

// Runs are copied a block at a time: a byte that needs care must be caught at every offset
// within and across blocks, and at the very end.
TEST(JsonDump, FindsEachSpecialByteAtEveryOffset) {
  const std::vector<std::string> specials = {
      "\"",   "\\",       std::string(1, '\0'), "\x1f", "\n",
      "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80",   "\xff", "\xe2\x82",
      " "};
  for (const auto& special : specials) {
    for (std::size_t at = 0; at <= 40; ++at) {
      for (std::size_t length : {at, at + 1, at + 17, std::size_t{64}}) {
        std::string text(std::max(length, at), 'a');
        text.insert(at, special);
        const json v = text;
        ASSERT_EQ(jsonDump(v), reference(v)) << "byte " << int(special[0]) << " at " << at;
      }
    }
  }
}

// Large output is reserved up front from an estimate that ignores escapes: text made mostly
// of escapes must outgrow it and still come out whole.
TEST(JsonDump, LargeTextWithinAndBeyondTheReservedRoom) {
  std::string prose;
  while (prose.size() < (5u << 20)) prose += "plan \"step\" \xe8\xb5\x84\tof the role\n";
  const std::string controls(3u << 20, '\x01');  // six bytes out for each byte in
  for (const json& v : {json::object({{"value", json::object({{"text", prose}})}}),
                        json::array({controls, prose, 1.25})}) {
    const std::string written = jsonDump(v);
    EXPECT_TRUE(written == reference(v))
        << "lengths " << written.size() << " and " << reference(v).size();
  }
}

}  // namespace
}  // namespace velmira
