// JSON reading and the four output forms the system writes.
//
// Reading refuses invalid UTF-8, nesting deeper than kMaximumJsonDepth, a NUL byte anywhere
// and anything but one value surrounded by JSON white space (space, tab, CR, LF). The container
// readers also refuse top-level scalars, as the platform's default reader did.
//
// Writing: object keys in byte order of their UTF-8 (nlohmann objects are sorted maps, so the
// compact form and the sorted form coincide for objects; both names are kept because callers
// state different intents). Strings are UTF-8 with '"', '\\' and control characters escaped
// (\b \f \n \r \t, others as \u00xx); "/" is escaped only by jsonSortedEscapingSlash. Integers
// are written as integers; a double holding an integral value of magnitude below 2^53 is written
// as an integer ("12", not "12.0"), any other double in its shortest round-trip form. NaN and
// infinities have no JSON form and are written as null.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velmira {

inline constexpr std::size_t kMaximumJsonDepth = 512;

// Any value; none on invalid JSON or invalid UTF-8.
std::optional<nlohmann::json> parseJson(std::string_view text);
// Object or array only.
std::optional<nlohmann::json> parseJsonContainer(std::string_view text);
// Object only.
std::optional<nlohmann::json> parseJsonObject(std::string_view text);

// Compact, "/" not escaped.
std::string jsonCompact(const nlohmann::json& v);
// Compact, sorted keys, "/" not escaped.
std::string jsonSorted(const nlohmann::json& v);
// Compact, sorted keys, every "/" as "\/".
std::string jsonSortedEscapingSlash(const nlohmann::json& v);
// Pretty-printed with sorted keys, "/" not escaped: two spaces per level, `"key" : value`,
// one element per line, empty containers as "[\n\n]" and "{\n\n}", no final line feed.
std::string jsonPrettySorted(const nlohmann::json& v);

}  // namespace velmira
