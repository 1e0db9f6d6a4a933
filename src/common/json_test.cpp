/*
 * Pins down what the JSON layer over nlohmann::json does. The three parsers go from broadest to
 * narrowest: any value, a container, an object. jsonMember reads only a member of the exact type,
 * and the compact, slash-escaping and pretty writers are checked byte for byte. Most refused texts
 * go to all three parsers, and the table shows each narrower one refusing all that a broader one
 * refuses. The writer tests compare whole strings, so any change in key order, number form or
 * escaping fails, and the round-trip test ties the compact writer back to the parser.
 */
#include "common/json.h"

#include <string>

#include <gtest/gtest.h>

namespace velmira {
namespace {

using nlohmann::json;

// Each row gives the outcome for the three parsers of decreasing breadth. "[1,2]" separates a
// container from an object, and "12" separates any value from a container. Leading white space and
// a UTF-8 byte order mark are taken. Trailing text, comments, trailing commas, leading zeros, NaN,
// a number out of double range such as 1e400, raw control characters, lone surrogates and
// malformed UTF-8 are refused by every parser.
TEST(JsonParse, RefusesWhatThePlatformReaderRefuses) {
  struct Case {
    std::string text;
    bool anyValue;   // parseJson
    bool container;  // parseJsonContainer
    bool object;     // parseJsonObject
  };
  const Case cases[] = {
      {R"({"a":1})", true, true, true},
      {" \t\r\n{\"a\":[1,2]}\n ", true, true, true},
      {"[1,2]", true, true, false},
      {"[]", true, true, false},
      {"\"text\"", true, false, false},
      {"12", true, false, false},
      {"null", true, false, false},
      {"true", true, false, false},
      {"", false, false, false},
      {"   ", false, false, false},
      {"{\"a\":1} x", false, false, false},
      {"{\"a\":1}{}", false, false, false},
      {"{'a':1}", false, false, false},
      {"{\"a\":1,}", false, false, false},
      {"[1,]", false, false, false},
      {"{\"a\":01}", false, false, false},
      {"{\"a\":NaN}", false, false, false},
      {"{\"a\":1e400}", false, false, false},
      {"{\"a\":1} // comment", false, false, false},
      {"{\"a\":\"\t\"}", false, false, false},            // raw control character in a string
      {"{\"a\":\"\\ud800\"}", false, false, false},       // lone high surrogate
      {"{\"a\":\"\\udc00\"}", false, false, false},       // lone low surrogate
      {"{\"a\":\"\\ud83d\\ude00\"}", true, true, true},   // a pair is fine
      {"{\"a\":\"\xff\"}", false, false, false},          // invalid byte inside a string
      {"{\"a\":\"\xc0\xaf\"}", false, false, false},      // overlong "/"
      {"{\"a\":\"\xed\xa0\x80\"}", false, false, false},  // encoded surrogate
      {"{\"a\":\"\xf4\x90\x80\x80\"}", false, false, false},  // above U+10FFFF
      {"{\"a\":\"\xe2\x82\"}", false, false, false},          // truncated sequence
      {"{\"a\":\"\xe2\x82\xac\"}", true, true, true},         // the euro sign
      {"\xef\xbb\xbf{\"a\":1}", true, true, true},            // a UTF-8 byte order mark
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rest; the text names the row.
  for (const auto& c : cases) {
    EXPECT_EQ(parseJson(c.text).has_value(), c.anyValue) << c.text;
    EXPECT_EQ(parseJsonContainer(c.text).has_value(), c.container) << c.text;
    EXPECT_EQ(parseJsonObject(c.text).has_value(), c.object) << c.text;
  }
}

// A stray 0x80 before or after an otherwise valid object is refused, so UTF-8 is checked over the
// whole input and not only inside strings.
TEST(JsonParse, InvalidUtf8OutsideStringsIsRefusedEvenInWhiteSpace) {
  EXPECT_FALSE(parseJson("{\"a\":1}\x80"));
  EXPECT_FALSE(parseJson("\x80{\"a\":1}"));
}

// The value must end where the text ends: a NUL is no end of input, and only JSON's own white
// space may follow. A line that carries anything else is refused whole.
TEST(JsonParse, NothingButWhiteSpaceAfterTheValue) {
  using namespace std::string_literals;
  // The s suffix keeps embedded NULs inside the std::string; a plain literal would stop at the
  // first NUL and test only the valid prefix. "12\0"s + "3" builds "12", NUL, "3". Vertical tab
  // and form feed are not JSON white space either.
  const std::string refused[] = {
      "{\"a\":1}\0"s,      "{\"a\":1}\0garbage"s, "{\"a\":1}\n\0{\"b\":2}"s, "[1]\0"s,
      "12\0"s + "3",       "\0{\"a\":1}"s,        "{\"a\":\0 1}"s,           "{\"a\":\"x\0y\"}"s,
      "{\"a\":1}\v",       "{\"a\":1}\f",
      "{\"a\":1}\xc2\xa0",  // no-break space is not JSON white space
      "{\"a\":1}]",        "{\"a\":1}x",
  };
  for (const auto& text : refused) {
    // PrintToString shows NULs and other unprintable bytes escaped in the failure message.
    EXPECT_FALSE(parseJson(text)) << ::testing::PrintToString(text);
    EXPECT_FALSE(parseJsonContainer(text)) << ::testing::PrintToString(text);
    EXPECT_FALSE(parseJsonObject(text)) << ::testing::PrintToString(text);
  }
  // An escaped NUL inside a string is a character like any other.
  const auto escaped = parseJsonObject(R"({"a":"x\u0000y"})");
  // ASSERT, since the next line dereferences the result.
  ASSERT_TRUE(escaped);
  // Compared against a std::string built with s, so the NUL and the "y" after it take part in the
  // comparison.
  EXPECT_EQ((*escaped)["a"], "x\0y"s);
}

// Nesting of exactly kMaximumJsonDepth is accepted and one level more is refused. 100000 unclosed
// brackets are both too deep and unterminated, and are refused.
TEST(JsonParse, LimitsNesting) {
  const std::string ok = std::string(kMaximumJsonDepth, '[') + std::string(kMaximumJsonDepth, ']');
  const std::string deep =
      std::string(kMaximumJsonDepth + 1, '[') + std::string(kMaximumJsonDepth + 1, ']');
  EXPECT_TRUE(parseJson(ok));
  EXPECT_FALSE(parseJson(deep));
  // Brackets inside strings are text, not nesting.
  EXPECT_TRUE(parseJson("[\"" + std::string(2000, '[') + "\"]"));
  EXPECT_FALSE(parseJson(std::string(100000, '[')));
}

// INT64_MIN and UINT64_MAX read back exactly as integers. 18446744073709551616 is one past
// UINT64_MAX, fits no integer type, and is kept as a float instead.
TEST(JsonParse, KeepsNumbersExactly) {
  const auto v = parseJsonObject(
      R"({"i":-9223372036854775808,"u":18446744073709551615,"f":0.1,"big":18446744073709551616})");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["i"].get<std::int64_t>(), INT64_MIN);
  EXPECT_EQ((*v)["u"].get<std::uint64_t>(), UINT64_MAX);
  EXPECT_DOUBLE_EQ((*v)["f"].get<double>(), 0.1);
  EXPECT_TRUE((*v)["big"].is_number_float());
}

// jsonMember answers an optional that is empty unless the member exists with exactly the asked
// type. The value 0 is not a bool, and 2.0 is not an integer. 9223372036854775807 reads as int64,
// but 9223372036854775808, one higher, does not fit and gives none.
TEST(JsonMember, ReadsOnlyTheExactType) {
  const json doc = json::parse(R"({"s":"x","t":true,"zero":0,"n":-3,"u":9223372036854775807,
    "over":9223372036854775808,"f":2.0,"o":{"s":"y"},"a":[1],"null":null})");
  EXPECT_EQ(*jsonMember<std::string>(doc, "s"), "x");
  EXPECT_EQ(jsonMember<bool>(doc, "t"), true);
  EXPECT_EQ(jsonMember<std::int64_t>(doc, "n"), -3);
  EXPECT_EQ(jsonMember<std::int64_t>(doc, "u"), INT64_MAX);
  EXPECT_EQ(*jsonMember<std::string>(*jsonMember<json::object_t>(doc, "o"), "s"), "y");
  EXPECT_EQ(*jsonMember<json::array_t>(doc, "a"), json::array({1}));
  // With no type given, any member is returned, null included, so only a missing key gives none.
  EXPECT_EQ(*jsonMember(doc, "null"), nullptr);
  // Missing, another type, or read from no object at all: all none.
  EXPECT_FALSE(jsonMember(doc, "missing"));
  EXPECT_FALSE(jsonMember<std::string>(doc, "t"));
  EXPECT_FALSE(jsonMember<bool>(doc, "zero"));
  EXPECT_FALSE(jsonMember<std::int64_t>(doc, "s"));
  EXPECT_FALSE(jsonMember<std::int64_t>(doc, "f"));
  EXPECT_FALSE(jsonMember<std::int64_t>(doc, "over"));
  EXPECT_FALSE(jsonMember<json::object_t>(doc, "a"));
  EXPECT_FALSE(jsonMember<json::array_t>(doc, "o"));
  // Reading a member of an array or a string gives none as well.
  EXPECT_FALSE(jsonMember(json::array({"s"}), "s"));
  EXPECT_FALSE(jsonMember(json("s"), "s"));
}

// Keys are out of order, and there is a slash to escape, every named escape, bytes 0x01, 0x1f and
// 0x7f, two- to four-byte UTF-8 characters, and a float 1.0 with an integral value.
const json kSample = json::parse(R"({
  "z": "a/b", "a": [1, -2, 3.5, true, false, null, {}, []],
  "m": {"y": "\"q\" \\ \b\f\n\r\t \u0001 \u001f \u007f é 中 😀", "b": {"c": 1.0}}
})");

TEST(JsonWrite, ThreeFormsByteForByte) {
  const std::string compact =
      R"({"a":[1,-2,3.5,true,false,null,{},[]],"m":{"b":{"c":1},"y":"\"q\" \\ \b\f\n\r\t \u0001 \u001f )"
      "\x7f \xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80\"},\"z\":\"a/b\"}";
  EXPECT_EQ(jsonCompact(kSample), compact);

  std::string escaped = compact;
  // The slash form differs from the compact one only at "a/b", the one slash in the sample.
  escaped.replace(escaped.find("a/b"), 3, "a\\/b");
  EXPECT_EQ(jsonSortedEscapingSlash(kSample), escaped);

  // Two-space indent, " : " between key and value, a blank line inside each empty container, and
  // no trailing newline.
  EXPECT_EQ(jsonPrettySorted(kSample),
            "{\n"
            "  \"a\" : [\n"
            "    1,\n"
            "    -2,\n"
            "    3.5,\n"
            "    true,\n"
            "    false,\n"
            "    null,\n"
            "    {\n\n    },\n"
            "    [\n\n    ]\n"
            "  ],\n"
            "  \"m\" : {\n"
            "    \"b\" : {\n"
            "      \"c\" : 1\n"
            "    },\n"
            "    \"y\" : \"\\\"q\\\" \\\\ \\b\\f\\n\\r\\t \\u0001 \\u001f \x7f \xc3\xa9 \xe4\xb8\xad "
            "\xf0\x9f\x98\x80\"\n"
            "  },\n"
            "  \"z\" : \"a/b\"\n"
            "}");
  EXPECT_EQ(jsonPrettySorted(json::object()), "{\n\n}");
  EXPECT_EQ(jsonPrettySorted(json::array()), "[\n\n]");
  // A bare string is written quoted, with its slash left alone.
  EXPECT_EQ(jsonPrettySorted(json("x/y")), "\"x/y\"");
}

TEST(JsonWrite, SlashEscapingCoversKeysAndNestedStrings) {
  const json v = {{"a/b", {"c/d", "/"}}};
  // The slash escape reaches keys and strings nested in arrays, while compact output leaves every
  // slash as it is.
  EXPECT_EQ(jsonSortedEscapingSlash(v), R"({"a\/b":["c\/d","\/"]})");
  EXPECT_EQ(jsonCompact(v), R"({"a/b":["c/d","/"]})");
}

// Keys compare by raw bytes: digits, then upper case, then lower case, then the 0xc3 lead byte.
// "10" comes before "9" because '1' < '9'.
TEST(JsonWrite, KeysAreInByteOrder) {
  const json v = {{"b", 1}, {"B", 2}, {"a", 3}, {"\xc3\xa9", 4}, {"10", 5}, {"9", 6}};
  EXPECT_EQ(jsonCompact(v), "{\"10\":5,\"9\":6,\"B\":2,\"a\":3,\"b\":1,\"\xc3\xa9\":4}");
}

// Integers are exact at both ends of their range, and floats with integral values lose their ".0".
// Exponents carry a sign and at least two digits, as in "e-07". NaN and infinity become null.
TEST(JsonWrite, Numbers) {
  struct Case {
    json value;
    std::string text;
  };
  const Case cases[] = {
      {0, "0"},
      {-7, "-7"},
      {INT64_MIN, "-9223372036854775808"},
      {UINT64_MAX, "18446744073709551615"},
      {12.0, "12"},
      {-3.0, "-3"},
      {9007199254740991.0, "9007199254740991"},
      {9007199254740992.0, "9007199254740992"},  // 2^53: shortest form, same digits
      {0.1, "0.1"},
      {1.5e300, "1.5e+300"},
      {1e20, "1e+20"},
      {-2.5e-7, "-2.5e-07"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonCompact(c.value), c.text) << c.text;
}

// Parse, write, parse again: both values must compare equal, and writing the second must give the
// same text, so the compact form of a parsed value is stable. -0, -0.0 and 1E2 are included.
TEST(JsonWrite, RoundTripsThroughParse) {
  for (const char* text :
       {R"({"a":[1,2.5,"x/y",{"b":null}],"c":18446744073709551616,"d":1e-300,"e":123456789.125})",
        R"([[],{},"",0,-0,-0.0,1.0,1E2])"}) {
    const auto first = parseJson(text);
    ASSERT_TRUE(first) << text;
    const std::string written = jsonCompact(*first);
    const auto second = parseJson(written);
    ASSERT_TRUE(second) << written;
    EXPECT_EQ(*first, *second) << written;
    EXPECT_EQ(jsonCompact(*second), written);
  }
}

}  // namespace
}  // namespace velmira
