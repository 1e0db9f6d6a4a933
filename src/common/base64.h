// Base64 with the standard alphabet (RFC 4648 section 4), decoded as the platform decodes it
// without options.
//
// Decoding accepts exactly: a length that is a multiple of 4, characters of the alphabet only,
// and "=" only as the last one or two characters of the final group of four. Nothing is
// ignored: white space, line breaks, URL-safe letters and bytes above 127 all refuse the text.
// Bits below the last decoded byte need not be zero ("QR==" decodes as "QQ==" does), as with
// the platform's decoder. The empty text decodes to no bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmira {

std::optional<std::string> base64Decode(std::string_view text);

namespace detail {
// The same answers without vector instructions; tests compare the two.
std::optional<std::string> base64DecodePortable(std::string_view text);
}  // namespace detail

// Standard alphabet, padded, no line breaks.
std::string base64Encode(std::string_view bytes);

namespace detail {
// The same text without vector instructions; tests compare the two.
std::string base64EncodePortable(std::string_view bytes);
}  // namespace detail

}  // namespace velmira
