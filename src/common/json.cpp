/*
 * Parses text into nlohmann values after cheap byte-level checks, and writes values back as JSON
 * text through one recursive Writer. parseJson refuses a NUL byte, invalid UTF-8 and over-deep
 * nesting before the parser runs, and the container and object readers narrow its result further.
 * The three public writers differ only in the Style they pass: whether "/" is escaped and whether
 * output is indented.
 */
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/json_string.h"
#include "common/text.h"

namespace velmira {
namespace {

// True when no array or object opens deeper than the limit. Brackets inside strings do not
// count; the text is otherwise left to the parser.
bool depthWithinLimit(std::string_view text) {
  // Counts open brackets outside strings; a stray closer at depth zero is ignored rather than
  // going negative, and the parser rejects such text later.
  std::size_t depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so the quote in \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // With the limit at 512, the 513th unclosed bracket returns false before the rest of the
      // text is scanned.
      if (++depth > kMaximumJsonDepth) return false;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return true;
}

struct Style {
  bool escapeSlash = false;
  bool pretty = false;
};

class Writer {
 public:
  explicit Writer(Style style) : style_(style) {}

  // `level` is the nesting depth, used only for pretty indentation (two spaces per level).
  void value(const nlohmann::json& v, int level) {
    switch (v.type()) {
      case nlohmann::json::value_t::null:
      case nlohmann::json::value_t::discarded: out_ += "null"; break;
      case nlohmann::json::value_t::boolean: out_ += v.get<bool>() ? "true" : "false"; break;
      case nlohmann::json::value_t::number_integer: integer(v.get<std::int64_t>()); break;
      case nlohmann::json::value_t::number_unsigned: integer(v.get<std::uint64_t>()); break;
      case nlohmann::json::value_t::number_float: floating(v.get<double>()); break;
      case nlohmann::json::value_t::string: string(v.get_ref<const std::string&>()); break;
      // Binary and discarded values have no JSON form and come out as null, like NaN.
      case nlohmann::json::value_t::binary: out_ += "null"; break;
      case nlohmann::json::value_t::array: array(v, level); break;
      case nlohmann::json::value_t::object: object(v, level); break;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  template <typename Int>
  void integer(Int n) {
    // 24 bytes hold the longest int64 or uint64 text: 20 characters for INT64_MIN, 20 digits for
    // UINT64_MAX.
    char buffer[24];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, n);
    out_.append(buffer, result.ptr);
  }

  void floating(double d) {
    if (!std::isfinite(d)) {
      out_ += "null";
      return;
    }
    constexpr double kExactIntegers = 9007199254740992.0;  // 2^53
    // 12.0 passes both tests and is written as "12"; 0.5 fails the trunc test and 1e300 fails the
    // magnitude test, so both reach the shortest round-trip form below. The bound also keeps the
    // int64 cast in range.
    if (std::trunc(d) == d && std::fabs(d) < kExactIntegers) {
      integer(static_cast<std::int64_t>(d));
      return;
    }
    char buffer[32];
    // std::to_chars with no format argument produces the shortest text that reads back as the same
    // double.
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    out_.append(buffer, result.ptr);
  }

  void string(const std::string& s) {
    appendJsonString(out_, s, {.escapeSlash = style_.escapeSlash});
  }

  void newline(int level) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(level) * 2, ' ');
  }

  void array(const nlohmann::json& v, int level) {
    out_ += '[';
    // An empty array at level 0 gives "[" "\n", then newline(0) adds "\n", then "]", giving
    // "[\n\n]".
    if (style_.pretty) out_ += '\n';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out_ += ',';
      if (style_.pretty && !first) out_ += '\n';
      if (style_.pretty) out_.append(static_cast<std::size_t>(level + 1) * 2, ' ');
      first = false;
      value(element, level + 1);
    }
    if (style_.pretty) newline(level);
    out_ += ']';
  }

  void object(const nlohmann::json& v, int level) {
    out_ += '{';
    if (style_.pretty) out_ += '\n';
    bool first = true;
    // nlohmann's default object is a std::map: iteration is already in byte order of the keys.
    for (const auto& [key, element] : v.items()) {
      if (!first) out_ += ',';
      if (style_.pretty && !first) out_ += '\n';
      if (style_.pretty) out_.append(static_cast<std::size_t>(level + 1) * 2, ' ');
      first = false;
      string(key);
      // Pretty output puts a space on each side of the colon.
      out_ += style_.pretty ? " : " : ":";
      value(element, level + 1);
    }
    if (style_.pretty) newline(level);
    out_ += '}';
  }

  Style style_;
  std::string out_;
};

std::string write(const nlohmann::json& v, Style style) {
  Writer writer(style);
  writer.value(v, 0);
  return writer.take();
}

}  // namespace

std::optional<nlohmann::json> parseJson(std::string_view text) {
  // nlohmann's reader takes a NUL byte for the end of input and would accept whatever follows
  // it. JSON allows NUL nowhere (inside strings only as the escape \u0000), so refuse it first.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // Refusing deep nesting here means the recursive parser is never handed more than
  // kMaximumJsonDepth levels.
  if (!isValidUtf8(text) || !depthWithinLimit(text)) return std::nullopt;
  // With exceptions off, any syntax error yields a discarded value instead of throwing, which the
  // next line turns into none.
  auto value = nlohmann::json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false,
                                     /*ignore_comments=*/false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> parseJsonContainer(std::string_view text) {
  auto value = parseJson(text);
  if (!value || !(value->is_object() || value->is_array())) return std::nullopt;
  return value;
}

std::optional<nlohmann::json> parseJsonObject(std::string_view text) {
  auto value = parseJson(text);
  if (!value || !value->is_object()) return std::nullopt;
  return value;
}

std::optional<std::int64_t> jsonInteger(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    // 2^63 arrives as unsigned and is refused; 2^63 - 1 passes and converts exactly.
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

// A default Style means compact output with "/" unescaped.
std::string jsonCompact(const nlohmann::json& v) { return write(v, {}); }
std::string jsonSortedEscapingSlash(const nlohmann::json& v) {
  return write(v, {.escapeSlash = true});
}
std::string jsonPrettySorted(const nlohmann::json& v) { return write(v, {.pretty = true}); }

}  // namespace velmira
