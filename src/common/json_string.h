// The one JSON string escaper of every writer here: '"', '\\' and the control bytes escaped
// (\b \t \n \f \r by name, the others as \u00xx in lower case), '/' only when asked, every
// other byte copied as it is.
#pragma once

#include <string>
#include <string_view>

namespace velmira {

struct JsonStringStyle {
  bool escapeSlash = false;
  // Refuse text that is not well-formed UTF-8 instead of copying its bytes.
  bool requireUtf8 = false;
};

// Appends `s`, quoted and escaped, to `out` and returns true. With `requireUtf8`, a string that
// is not well-formed UTF-8 appends nothing and returns false.
bool appendJsonString(std::string& out, std::string_view s, JsonStringStyle style = {});

}  // namespace velmira
