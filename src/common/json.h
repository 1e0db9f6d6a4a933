// JSON reading and the three output forms the system writes.
//
// Reading refuses invalid UTF-8, nesting deeper than kMaximumJsonDepth, a NUL byte anywhere
// and anything but one value surrounded by JSON white space (space, tab, CR, LF); a UTF-8 byte
// order mark at the very start is skipped (some editors write one). The container readers
// also refuse top-level scalars, as the platform's default reader did.
//
// Writing: object keys in byte order of their UTF-8 (nlohmann objects are sorted maps, so every
// form is sorted, and a writer that must sort its keys uses the compact one). Strings are UTF-8 with '"', '\\' and control characters escaped
// (\b \f \n \r \t, others as \u00xx); "/" is escaped only by jsonSortedEscapingSlash. Integers
// are written as integers; a double holding an integral value of magnitude below 2^53 is written
// as an integer ("12", not "12.0"), any other double in its shortest round-trip form. NaN and
// infinities have no JSON form and are written as null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace velmira {

inline constexpr std::size_t kMaximumJsonDepth = 512;
// The only thing a text may carry before its value besides white space, and only first.
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// Any value; none on invalid JSON or invalid UTF-8.
std::optional<nlohmann::json> parseJson(std::string_view text);
// Object or array only.
std::optional<nlohmann::json> parseJsonContainer(std::string_view text);
// Object only.
std::optional<nlohmann::json> parseJsonObject(std::string_view text);

// An integer in the range of int64: a number written with a fraction or an exponent is none,
// even 2.0, and so is an unsigned value above INT64_MAX.
std::optional<std::int64_t> jsonInteger(const nlohmann::json& value);

// The member `key` of an outside document, typed by T; none when `value` is no object, lacks
// the member or holds it with another type (types are exact: "1" is no integer, 0 no bool).
//   nlohmann::json               any type, as const nlohmann::json*
//   nlohmann::json::object_t     an object, as const nlohmann::json*
//   nlohmann::json::array_t      an array, as const nlohmann::json*
//   std::string                  a string, as const std::string*
//   bool                         true or false, as std::optional<bool>
//   std::int64_t                 as jsonInteger, as std::optional<std::int64_t>
template <typename T = nlohmann::json>
auto jsonMember(const nlohmann::json& value, std::string_view key) {
  const nlohmann::json* found = nullptr;
  if (value.is_object()) {
    const auto it = value.find(key);
    if (it != value.end()) found = &*it;
  }
  if constexpr (std::is_same_v<T, nlohmann::json>) {
    return found;
  } else if constexpr (std::is_same_v<T, nlohmann::json::object_t>) {
    return found && found->is_object() ? found : nullptr;
  } else if constexpr (std::is_same_v<T, nlohmann::json::array_t>) {
    return found && found->is_array() ? found : nullptr;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return found && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
  } else if constexpr (std::is_same_v<T, bool>) {
    return found && found->is_boolean() ? std::optional<bool>(found->get<bool>()) : std::nullopt;
  } else {
    static_assert(std::is_same_v<T, std::int64_t>, "no JSON member reader for this type");
    return found ? jsonInteger(*found) : std::nullopt;
  }
}

// Compact, sorted keys, "/" not escaped.
std::string jsonCompact(const nlohmann::json& v);
// Compact, sorted keys, every "/" as "\/".
std::string jsonSortedEscapingSlash(const nlohmann::json& v);
// Pretty-printed with sorted keys, "/" not escaped: two spaces per level, `"key" : value`,
// one element per line, empty containers as "[\n\n]" and "{\n\n}", no final line feed.
std::string jsonPrettySorted(const nlohmann::json& v);

}  // namespace velmira
