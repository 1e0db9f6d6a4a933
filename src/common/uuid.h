// UUIDs in the platform's text form: 8-4-4-4-12 hexadecimal digits.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmira {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Exactly 36 characters: hexadecimal digits in either case with "-" after the 8th, 12th,
  // 16th and 20th digit. Nothing else is accepted (no braces, no "urn:uuid:", no white space).
  static std::optional<Uuid> parse(std::string_view text);
  // A random (version 4, RFC 4122 variant) UUID from the kernel's random source.
  static Uuid random();
  // Upper-case text form, as the platform writes it.
  std::string string() const;

  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// True when `text` parses as a UUID.
inline bool isUuid(std::string_view text) { return Uuid::parse(text).has_value(); }

}  // namespace velmira
