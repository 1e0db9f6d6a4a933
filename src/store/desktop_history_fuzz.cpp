// Differential fuzz target of the manifest scanner. For every input:
// - every kernel build gives the same outcome, and the ranges-only index the same ranges;
// - the text with each reference replaced by its payload bytes gives back the input;
// - when nlohmann's reader accepts the input as an object (the oracle), the scanner accepts it,
//   its text is JSON, no long string is left in a history array, every range holds exactly the
//   array the oracle sees, and kept rows rebuild the array without the dropped rows.
// A byte 0x7F followed by a byte c stands for 4090 copies of c, so short inputs reach the
// long-string paths.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/desktop_error.h"
#include "store/desktop_history.h"
#include "testing/fuzz_require.h"

namespace {

using velmira::DesktopError;
using velmira::DesktopHistory;
using velmira::history_kernels::Isa;
using Json = nlohmann::json;

using velmira::fuzzing::require;

struct Outcome {
  std::optional<DesktopHistory::Index> index;
  bool readerError = false;  // the key decoder's own error, not a DesktopError
};

Outcome run(std::string_view input, bool rangesOnly, Isa isa) {
  Outcome out;
  try {
    out.index = DesktopHistory::index(input, rangesOnly, isa);
  } catch (const DesktopError& e) {
    require(e.name() == "DataError" && e.message() == velmira::ShellMessage::Default,
            "an error other than DataError");
  } catch (const Json::parse_error&) {
    out.readerError = true;
  }
  return out;
}

std::string withoutMarker(const DesktopHistory::Index& index) {
  std::string text;
  std::size_t from = 0;
  for (std::size_t at; (at = index.text.find(index.marker, from)) != std::string::npos;) {
    text.append(index.text, from, at - from);
    text += 'M';
    from = at + index.marker.size();
  }
  text.append(index.text, from);
  return text;
}

void requireSame(const Outcome& a, const Outcome& b) {
  require(a.index.has_value() == b.index.has_value() && a.readerError == b.readerError,
          "kernel builds disagree on the outcome");
  if (!a.index) return;
  require(withoutMarker(*a.index) == withoutMarker(*b.index), "kernel builds disagree on text");
  require(a.index->ranges == b.index->ranges, "kernel builds disagree on ranges");
  require(a.index->payload == b.index->payload, "kernel builds disagree on payload");
}

// Puts every moved string back in place of its reference.
std::string rebuild(const DesktopHistory::Index& index) {
  const std::string head = "{\"" + index.marker + "\":[";
  std::string out;
  std::size_t from = 0;
  std::size_t expectedOffset = 0;
  for (std::size_t at; (at = index.text.find(head, from)) != std::string::npos;) {
    out.append(index.text, from, at - from);
    std::size_t p = at + head.size();
    const std::size_t comma = index.text.find(',', p);
    const std::size_t close = index.text.find("]}", p);
    require(comma != std::string::npos && close != std::string::npos, "broken reference");
    const std::size_t offset = std::stoull(index.text.substr(p, comma - p));
    const std::size_t length = std::stoull(index.text.substr(comma + 1, close - comma - 1));
    require(offset == expectedOffset, "payload pieces are not back to back");
    require(length >= 4096, "a short string was moved");
    require(offset + length <= index.payload.size(), "reference beyond the payload");
    out.append(index.payload.substr(offset, length));
    expectedOffset = offset + length;
    from = close + 2;
  }
  require(expectedOffset == index.payload.size(), "payload holds unreferenced bytes");
  out.append(index.text, from);
  return out;
}

bool longStringLeft(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get_ref<const std::string&>().size() + 2 >= 4096;
    case Json::value_t::array:
      for (const Json& v : value)
        if (longStringLeft(v)) return true;
      return false;
    case Json::value_t::object:
      for (const auto& [key, v] : value.items())
        if (longStringLeft(v)) return true;
      return false;
    default:
      return false;
  }
}

// The history arrays of a parsed manifest as the last occurrence of each name sees them.
std::vector<std::pair<std::string, const Json*>> historyArrays(const Json& doc) {
  std::vector<std::pair<std::string, const Json*>> found;
  if (!doc.is_object() || !doc.contains("data") || !doc["data"].is_object()) return found;
  const Json& data = doc["data"];
  if (data.contains("callRecords")) found.emplace_back("callRecords", &data["callRecords"]);
  if (data.contains("hostState") && data["hostState"].is_object()) {
    const Json& host = data["hostState"];
    for (const char* name : {"operations", "receipts", "jobs", "outcomes"})
      if (host.contains(name)) found.emplace_back(name, &host[name]);
  }
  return found;
}

bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

void checkAgainstOracle(std::string_view input, const Json& doc, const Outcome& full,
                        std::uint64_t seed) {
  require(full.index.has_value(), "scanner refused an object the reader accepts");
  const DesktopHistory::Index& index = *full.index;
  const Json text = Json::parse(index.text, nullptr, false);
  require(!text.is_discarded(), "text is not JSON");
  for (const auto& [name, value] : historyArrays(text))
    if (value->is_array()) require(!longStringLeft(*value), "long string left in history");
  for (const auto& [name, range] : index.ranges) {
    require(range[0] >= range[2] + 1, "range before its colon");
    require(input[range[0] - range[2] - 1] == ':', "range not after a colon");
    for (std::int64_t i = range[0] - range[2]; i < range[0]; ++i)
      require(isSpace(input[i]), "non-space between colon and array");
    const std::string_view bytes = input.substr(range[0], range[1]);
    const Json array = Json::parse(bytes, nullptr, false);
    require(array.is_array(), "range does not hold an array");
  }
  for (const auto& [name, value] : historyArrays(doc)) {
    if (!value->is_array()) continue;
    const auto it = index.ranges.find(name);
    require(it != index.ranges.end(), "history array without a range");
    const auto& range = it->second;
    const std::string_view bytes = input.substr(range[0], range[1]);
    require(Json::parse(bytes) == *value, "range holds another array");
    if (value->empty()) continue;
    // Drop rows picked by the seed and rebuild the array from the kept runs.
    std::set<std::int64_t> omit;
    Json expected = Json::array();
    for (std::size_t row = 0; row < value->size(); ++row) {
      if ((seed >> (row % 64)) & 1)
        omit.insert(static_cast<std::int64_t>(row));
      else
        expected.push_back((*value)[row]);
    }
    const auto runs =
        DesktopHistory::keptRows(bytes, range[0], static_cast<std::int64_t>(value->size()), omit);
    std::string rebuilt = "[";
    for (const auto& run : runs) {
      if (rebuilt.size() > 1) rebuilt += ',';
      rebuilt.append(input.substr(run[0], run[1]));
    }
    rebuilt += ']';
    require(Json::parse(rebuilt) == expected, "kept rows do not rebuild the array");
  }
}

void check(std::string_view input) {
  const Outcome full = run(input, false, Isa::portable);
  const Outcome ranges = run(input, true, Isa::portable);
  for (Isa isa : velmira::history_kernels::availableIsas()) {
    if (isa == Isa::portable) continue;
    requireSame(run(input, false, isa), full);
    requireSame(run(input, true, isa), ranges);
  }
  if (full.index) {
    require(ranges.index && ranges.index->ranges == full.index->ranges,
            "ranges-only index disagrees with the full index");
    std::string_view body = input;
    if (body.substr(0, 3) == "\xEF\xBB\xBF") body.remove_prefix(3);
    require(rebuild(*full.index) == body, "text and payload do not give back the input");
  }
  // nlohmann's reader takes a NUL byte for the end of the input: no oracle for those.
  if (input.find('\0') != std::string_view::npos) return;
  const Json doc = Json::parse(input, nullptr, false);
  if (doc.is_discarded()) return;
  if (!doc.is_object()) {
    require(!full.index && !ranges.index, "scanner accepted a value that is not an object");
    return;
  }
  std::uint64_t seed = 1469598103934665603ULL;
  for (char c : input) seed = (seed ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  checkAgainstOracle(input, doc, full, seed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check(input);
  if (input.find('\x7F') != std::string_view::npos) {
    std::string expanded;
    for (std::size_t i = 0; i < input.size(); ++i) {
      if (input[i] == '\x7F' && i + 1 < input.size()) {
        expanded.append(4090, input[++i]);
      } else {
        expanded += input[i];
      }
    }
    check(expanded);
  }
  return 0;
}
