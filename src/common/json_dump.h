// The JSON text of a value exactly as nlohmann writes it with
// `dump(-1, ' ', false, error_handler_t::replace)`: compact, keys in the object's own order,
// non-ASCII kept as UTF-8, and any ill-formed UTF-8 replaced the way nlohmann replaces it.
//
// It exists for speed: nlohmann escapes every string byte by byte through its UTF-8 decoder,
// which holds the caller for seconds on a string of tens of MiB. Here runs of bytes that need
// no escape are found a block at a time and copied whole. Numbers, booleans, null, binary
// values and strings that are not well-formed UTF-8 are written by nlohmann's own serializer,
// so every byte of the output matches it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

namespace velmira {

// The same bytes as value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).
std::string jsonDump(const nlohmann::json& value);

}  // namespace velmira
