#include "common/text.h"

#include <string>

#include <gtest/gtest.h>

namespace velmira {
namespace {

TEST(Utf8, AcceptsWellFormedAndRefusesTheRest) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ASCII text, longer than eight bytes", true},
      {"\xc2\x80 \xdf\xbf \xe0\xa0\x80 \xef\xbf\xbf \xf0\x90\x80\x80 \xf4\x8f\xbf\xbf", true},
      {"\xe4\xb8\xad\xe6\x96\x87 and \xf0\x9f\x98\x80", true},
      {std::string("nul\0inside", 10), true},
      {"\x80", false},                  // lone continuation byte
      {"\xc0\x80", false},              // overlong NUL
      {"\xc1\xbf", false},              // overlong
      {"\xe0\x9f\xbf", false},          // overlong three-byte form
      {"\xf0\x8f\xbf\xbf", false},      // overlong four-byte form
      {"\xed\xa0\x80", false},          // surrogate U+D800
      {"\xed\xbf\xbf", false},          // surrogate U+DFFF
      {"\xf4\x90\x80\x80", false},      // U+110000
      {"\xf5\x80\x80\x80", false},
      {"\xff", false},
      {"abcdefgh\xe2\x82", false},      // truncated at the end
      {"\xe2\x82 abcdefgh", false},     // truncated, then ASCII
      {"\xc3\xa9\xc3", false},
  };
  for (const auto& [bytes, valid] : cases) EXPECT_EQ(isValidUtf8(bytes), valid) << bytes;
}

TEST(Graphemes, CountsUserPerceivedCharacters) {
  const std::pair<std::string, std::size_t> cases[] = {
      {"", 0},
      {"abc", 3},
      {"e\xcc\x81", 1},                              // e + combining acute
      {"\xe4\xb8\xad\xe6\x96\x87", 2},               // two CJK characters
      {"\xf0\x9f\x87\xaf\xf0\x9f\x87\xb5", 1},       // a flag: two regional indicators
      {"\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7", 1},  // family
      {"\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", 1},       // thumbs up with skin tone
      {"\r\n", 1},
      {"a\r\nb", 3},
      {"\xed\x95\x9c", 1},                           // precomposed Hangul syllable
      {"\xe1\x84\x92\xe1\x85\xa1\xe1\x86\xab", 1},   // the same syllable from jamo
  };
  for (const auto& [text, count] : cases) EXPECT_EQ(graphemeCount(text), count) << text;
  EXPECT_EQ(graphemeCount(std::string(1000, 'x')), 1000u);
  EXPECT_EQ(graphemeCount("a\xff\xfe"), 3u);  // each ill-formed byte is one character
}

TEST(Graphemes, FirstCharactersKeepClustersWhole) {
  const std::string family =
      "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7";
  const std::string text = "a" + family + "e\xcc\x81z";
  EXPECT_EQ(firstGraphemes(text, 0), "");
  EXPECT_EQ(firstGraphemes(text, 1), "a");
  EXPECT_EQ(firstGraphemes(text, 2), "a" + family);
  EXPECT_EQ(firstGraphemes(text, 3), "a" + family + "e\xcc\x81");
  EXPECT_EQ(firstGraphemes(text, 4), text);
  EXPECT_EQ(firstGraphemes(text, 600), text);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAndLineEndsAtBothEnds) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xc2\x85x\xc2\xa0", "x"},                       // NEL, no-break space
      {"\xe3\x80\x80x\xe2\x80\xa8\xe2\x80\xa9", "x"},   // ideographic space, LS, PS
      {"\xe2\x80\x82x\xe2\x80\xaf\xe2\x81\x9f", "x"},   // en space, narrow nbsp, math space
      {"\xe1\x9a\x80x", "x"},                            // ogham space mark
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space stays
      {"\xef\xbb\xbfx", "\xef\xbb\xbfx"},                // BOM is not white space
      {" \xe4\xb8\xad \xe6\x96\x87 ", "\xe4\xb8\xad \xe6\x96\x87"},
      {" \n\t ", ""},
      {"\xff ", "\xff"},                                 // stops at an ill-formed byte
  };
  for (const auto& [text, trimmed] : cases) EXPECT_EQ(trimUnicodeWhitespace(text), trimmed) << text;
  EXPECT_TRUE(isBlank("\xe3\x80\x80\n"));
  EXPECT_FALSE(isBlank(" . "));
}

}  // namespace
}  // namespace velmira
