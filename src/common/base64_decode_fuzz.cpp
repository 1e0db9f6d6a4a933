// Properties: decoding never reads out of bounds, and whatever decodes re-encodes to the same
// text up to the ignored trailing bits (so it decodes back to the same bytes).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto bytes = velmira::base64Decode(text);
  if (!bytes) return 0;
  const std::string encoded = velmira::base64Encode(*bytes);
  if (encoded.size() != text.size()) std::abort();
  if (velmira::base64Decode(encoded) != bytes) std::abort();
  return 0;
}
