// Unicode text helpers: UTF-8 validation, user-perceived character counts and white-space
// trimming, with the platform's meaning of each.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmira {

// Well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool isValidUtf8(std::string_view bytes);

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
