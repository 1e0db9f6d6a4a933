#include "common/json_string.h"

#include <cstddef>

#include "common/text.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmira {
namespace {

// True for the bytes a run stops at: '"', '\\', control bytes, every non-ASCII byte and, when
// it is escaped, '/'.
template <bool kEscapeSlash>
constexpr bool stopsRun(unsigned char c) {
  return c == '"' || c == '\\' || c < 0x20 || c >= 0x80 || (kEscapeSlash && c == '/');
}

// The index of the first byte at or after `i` that stops a run, or `n`. Long strings are
// mostly plain runs: finding their ends a block at a time is what keeps tens of MiB quick.
template <bool kEscapeSlash>
std::size_t nextStop(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i slash = _mm_set1_epi8('/');
  // A signed comparison with 0x20 catches control bytes and, being negative, bytes >= 0x80.
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmplt_epi8(block, space));
    if constexpr (kEscapeSlash) hits = _mm_or_si128(hits, _mm_cmpeq_epi8(block, slash));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && !stopsRun<kEscapeSlash>(p[i])) ++i;
  return i;
}

template <bool kEscapeSlash>
bool append(std::string& out, std::string_view s, bool requireUtf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t start = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out += '"';
  std::size_t run = 0;
  std::size_t i = 0;
  while ((i = nextStop<kEscapeSlash>(p, i, n)) < n) {
    const unsigned char c = p[i];
    if (c >= 0x80) {
      // Non-ASCII text comes in runs (a word, a sentence): take them here, one sequence after
      // another, rather than going back to the block search after each character.
      do {
        const std::size_t length = requireUtf8 ? utf8SequenceLength(p + i, n - i) : 1;
        if (length == 0) {
          out.resize(start);
          return false;
        }
        i += length;
      } while (i < n && p[i] >= 0x80);
      continue;
    }
    out.append(s, run, i - run);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '/':
        out += "\\/";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
        break;
    }
    run = ++i;
  }
  out.append(s, run, std::string_view::npos);
  out += '"';
  return true;
}

}  // namespace

bool appendJsonString(std::string& out, std::string_view s, JsonStringStyle style) {
  return style.escapeSlash ? append<true>(out, s, style.requireUtf8)
                           : append<false>(out, s, style.requireUtf8);
}

}  // namespace velmira
