#include "common/json_dump.h"

#include <cstddef>
#include <optional>

#include "common/json_string.h"
#include "common/large_string.h"

namespace velmira {
namespace {

using Json = nlohmann::json;

// Adds about the length of the value's text to `total`: every string and key with its quotation
// marks, a few bytes for each other node. Escapes are not counted; the writer leaves room for
// some. Stops walking once `total` reaches `enough`.
void addEstimate(const Json& v, std::size_t& total, std::size_t enough) {
  switch (v.type()) {
    case Json::value_t::string:
      total += v.get_ref<const std::string&>().size() + 2;
      return;
    case Json::value_t::array:
      total += 2;
      for (const auto& element : v) {
        if (total >= enough) return;
        addEstimate(element, total, enough);
        total += 1;
      }
      return;
    case Json::value_t::object:
      total += 2;
      for (auto it = v.cbegin(); it != v.cend(); ++it) {
        if (total >= enough) return;
        total += it.key().size() + 4;
        addEstimate(it.value(), total, enough);
      }
      return;
    default:
      total += 24;
      return;
  }
}

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void value(const Json& v) {
    switch (v.type()) {
      case Json::value_t::object:
        object(v);
        break;
      case Json::value_t::array:
        array(v);
        break;
      case Json::value_t::string:
        if (!string(v.get_ref<const std::string&>())) nlohmannDump(v);
        break;
      default:
        nlohmannDump(v);
        break;
    }
  }

 private:
  void object(const Json& v) {
    out_ += '{';
    bool first = true;
    for (auto it = v.cbegin(); it != v.cend(); ++it) {
      if (!first) out_ += ',';
      first = false;
      // Keys that are not well-formed UTF-8 are rare: a copy lets nlohmann write them.
      if (!string(it.key())) nlohmannDump(Json(it.key()));
      out_ += ':';
      value(it.value());
    }
    out_ += '}';
  }

  void array(const Json& v) {
    out_ += '[';
    bool first = true;
    for (const auto& element : v) {
      if (!first) out_ += ',';
      first = false;
      value(element);
    }
    out_ += ']';
  }

  // Appends the quoted, escaped string and returns true; if it is not well-formed UTF-8,
  // appends nothing and returns false.
  bool string(const std::string& s) { return appendJsonString(out_, s, {.requireUtf8 = true}); }

  void nlohmannDump(const Json& v) {
    if (!serializer_)
      serializer_.emplace(nlohmann::detail::output_adapter<char>(out_), ' ',
                          Json::error_handler_t::replace);
    serializer_->dump(v, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  }

  std::string& out_;
  // Made on first use and kept: making one allocates, and a reply may hold many numbers.
  std::optional<nlohmann::detail::serializer<Json>> serializer_;
};

}  // namespace

std::size_t jsonDumpEstimate(const nlohmann::json& value, std::size_t enough) {
  std::size_t total = 0;
  addEstimate(value, total, enough);
  return total;
}

std::string jsonDump(const nlohmann::json& value) {
  std::string out;
  const std::size_t estimate = jsonDumpEstimate(value);
  reserveLargeString(out, estimate + estimate / 16);
  Writer(out).value(value);
  return out;
}

}  // namespace velmira
