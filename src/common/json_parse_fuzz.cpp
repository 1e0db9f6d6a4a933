// Properties: any text the reader accepts holds no NUL byte (the underlying reader would stop
// there and ignore the rest), and writes out in a form that reads back to the same value and
// writes out identically again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = velmira::parseJson(text);
  if (!value) return 0;
  if (text.find('\0') != std::string_view::npos) std::abort();
  for (const auto& written : {velmira::jsonCompact(*value), velmira::jsonSortedEscapingSlash(*value),
                              velmira::jsonPrettySorted(*value)}) {
    const auto again = velmira::parseJson(written);
    if (!again || *again != *value) std::abort();
    if (velmira::jsonCompact(*again) != velmira::jsonCompact(*value)) std::abort();
  }
  if (velmira::parseJsonContainer(text).has_value() != (value->is_object() || value->is_array()))
    std::abort();
  return 0;
}
