// How a bridge body crosses from the web process to the shell, shared by both sides (header-only:
// the web-process extension links nothing of the application).
//
// The page's value travels as JSON text, with two repairs that JSON cannot carry by itself:
// - a non-finite number (NaN, Infinity, -Infinity), which JSON.stringify would turn into null,
//   travels as a marker string, the marker prefix (a secret of the web process) followed by the
//   number's JavaScript text; the shell turns each marker back into that number;
// - a lone UTF-16 surrogate, which JSON.stringify writes as an escape no UTF-8 reader accepts,
//   becomes U+FFFD, what a UTF-8 conversion gives.
#pragma once

#include <cstddef>

namespace velmira::bridge_body {

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of the "\uXXXX" escape at `text[at]`, or -1 when there is none.
inline long escapeAt(const char* text, std::size_t size, std::size_t at) {
  if (at + 6 > size || text[at] != '\\' || text[at + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = hexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Rewrites, in place, every escape of a lone surrogate in the JSON text as "\ufffd" (the same
// length). Escapes of paired surrogates and every other byte stay as they are.
inline void replaceLoneSurrogateEscapes(char* text, std::size_t size) {
  for (std::size_t at = 0; at < size; ++at) {
    if (text[at] != '\\') continue;
    const long unit = escapeAt(text, size, at);
    if (unit < 0) {
      ++at;  // a two-character escape such as \\ or \"
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const long next = escapeAt(text, size, at + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        at += 11;  // a pair: both escapes stay
        continue;
      }
    }
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      const char replacement[] = "\\ufffd";
      for (std::size_t i = 0; i < 6; ++i) text[at + i] = replacement[i];
    }
    at += 5;
  }
}

}  // namespace velmira::bridge_body
