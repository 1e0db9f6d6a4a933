#include "common/json_dump.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "common/large_string.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmira {
namespace {

using Json = nlohmann::json;

// True for the bytes a run stops at: '"', '\\', control bytes and every non-ASCII byte.
constexpr bool stopsRun(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The index of the first byte at or after `i` that stops a run, or `n`.
std::size_t nextStop(const unsigned char* p, std::size_t i, std::size_t n) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  // A signed comparison with 0x20 catches control bytes and, being negative, bytes >= 0x80.
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i hits =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(block, quote), _mm_cmpeq_epi8(block, backslash)),
                     _mm_cmplt_epi8(block, space));
    const int mask = _mm_movemask_epi8(hits);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  while (i < n && !stopsRun(p[i])) ++i;
  return i;
}

// The length of the well-formed UTF-8 sequence (RFC 3629: no overlong forms, no surrogates,
// nothing above U+10FFFF) that starts with the non-ASCII byte at p[0], or 0 if there is none.
// These are the sequences nlohmann's decoder accepts.
std::size_t sequenceLength(const unsigned char* p, std::size_t left) {
  const unsigned char lead = p[0];
  auto continuation = [&](std::size_t k) { return k < left && (p[k] & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) return continuation(1) ? 2 : 0;
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 2) return 0;
    const unsigned char second = p[1];
    if (lead == 0xE0 && second < 0xA0) return 0;   // overlong
    if (lead == 0xED && second >= 0xA0) return 0;  // surrogate
    return continuation(1) && continuation(2) ? 3 : 0;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 2) return 0;
    const unsigned char second = p[1];
    if (lead == 0xF0 && second < 0x90) return 0;   // overlong
    if (lead == 0xF4 && second >= 0x90) return 0;  // above U+10FFFF
    return continuation(1) && continuation(2) && continuation(3) ? 4 : 0;
  }
  return 0;
}

// Adds about the length of the value's text to `total`: every string and key with its quotation
// marks, a few bytes for each other node. Escapes are not counted; the writer leaves room for
// some. Stops walking once `total` reaches `enough`.
void addEstimate(const Json& v, std::size_t& total, std::size_t enough) {
  switch (v.type()) {
    case Json::value_t::string:
      total += v.get_ref<const std::string&>().size() + 2;
      return;
    case Json::value_t::array:
      total += 2;
      for (const auto& element : v) {
        if (total >= enough) return;
        addEstimate(element, total, enough);
        total += 1;
      }
      return;
    case Json::value_t::object:
      total += 2;
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (total >= enough) return;
        total += it.key().size() + 4;
        addEstimate(it.value(), total, enough);
      }
      return;
    default:
      total += 24;
      return;
  }
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
        object(v);
        break;
      case Json::value_t::array:
        array(v);
        break;
      case Json::value_t::string:
        if (!string(v.get_ref<const std::string&>())) nlohmannDump(v);
        break;
      default:
        nlohmannDump(v);
        break;
    }
  }

 private:
  void object(const Json& v) {
    out_ += '{';
    bool first = true;
    for (auto it = v.cbegin(); it != v.cend(); ++it) {
      if (!first) out_ += ',';
      first = false;
      // Keys that are not well-formed UTF-8 are rare: a copy lets nlohmann write them.
      if (!string(it.key())) nlohmannDump(Json(it.key()));
      out_ += ':';
      value(it.value());
    }
    out_ += '}';
  }

  void array(const Json& v) {
    out_ += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out_ += ',';
      first = false;
      value(element);
    }
    out_ += ']';
  }

  // Appends the quoted, escaped string and returns true; if it is not well-formed UTF-8,
  // appends nothing and returns false.
  bool string(const std::string& s) {
    static constexpr char kHex[] = "0123456789abcdef";
    const std::size_t start = out_.size();
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    out_ += '"';
    std::size_t run = 0;
    std::size_t i = 0;
    while ((i = nextStop(p, i, n)) < n) {
      const unsigned char c = p[i];
      if (c >= 0x80) {
        // Non-ASCII text comes in runs (a word, a sentence): check them here, one sequence
        // after another, rather than going back to the block search after each character.
        do {
          const std::size_t length = sequenceLength(p + i, n - i);
          if (length == 0) {
            out_.resize(start);
            return false;
          }
          i += length;
        } while (i < n && p[i] >= 0x80);
        continue;
      }
      out_.append(s, run, i - run);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          out_ += "\\u00";
          out_ += kHex[c >> 4];
          out_ += kHex[c & 15];
          break;
      }
      run = ++i;
    }
    out_.append(s, run, std::string::npos);
    out_ += '"';
    return true;
  }

  void nlohmannDump(const Json& v) {
    if (!serializer_)
      serializer_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ',
                          Json::error_handler_t::replace);
    serializer_->dump(v, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  }

  std::string& out_;
  // Made on first use and kept: making one allocates, and a reply may hold many numbers.
  std::optional<nlohmann::detail::serializer<Json>> serializer_;
};

}  // namespace

std::size_t jsonDumpEstimate(const nlohmann::json& value, std::size_t enough) {
  std::size_t total = 0;
  addEstimate(value, total, enough);
  return total;
}

std::string jsonDump(const nlohmann::json& value) {
  std::string out;
  const std::size_t estimate = jsonDumpEstimate(value);
  reserveLargeString(out, estimate + estimate / 16);
  Writer(out).value(value);
  return out;
}

}  // namespace velmira
