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

#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace velmira {

// The same bytes as value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).
std::string jsonDump(const nlohmann::json& value);

// About how many bytes jsonDump(value) writes: strings and keys in full, escapes not counted.
// The walk stops once the total reaches `enough`, so telling a large value from a small one
// costs no more than a small value's walk.
std::size_t jsonDumpEstimate(const nlohmann::json& value,
                             std::size_t enough = std::numeric_limits<std::size_t>::max());

}  // namespace velmira
