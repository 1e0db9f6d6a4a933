// Unicode text helpers: UTF-8 validation, user-perceived character counts and white-space
// trimming, with the platform's meaning of each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmira {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

// The length of the well-formed UTF-8 sequence that starts at p, of which `left` (at least 1)
// bytes are readable: 1 for ASCII, 0 when none starts there. Inline for the scanners that
// find their own runs of plain bytes and hand the rest here.
inline std::size_t utf8SequenceLength(const unsigned char* p, std::size_t left) {
  const unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) low = 0xA0;   // overlong
    if (c == 0xED) high = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) low = 0x90;   // overlong
    if (c == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  if (left < length || p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return length;
}

// User-perceived characters: extended grapheme clusters (ICU's character break iterator), so
// "e" + combining acute, a flag or a family emoji count as one. Ill-formed sequences count as
// U+FFFD each.
std::size_t graphemeCount(std::string_view utf8);

// The first `count` user-perceived characters of the text (all of it when it has fewer).
std::string firstGraphemes(std::string_view utf8, std::size_t count);

// The text without Unicode white space and line ends at both ends (White_Space: tab, line feed,
// vertical tab, form feed, carriage return, space, U+0085, no-break space, the Zs spaces,
// U+2028 and U+2029). The middle is kept byte for byte.
std::string trimUnicodeWhitespace(std::string_view utf8);

// True when nothing but white space and line ends is left after trimming.
bool isBlank(std::string_view utf8);

}  // namespace velmira
