// Positional page arguments, read with the bridge's type rules: a missing argument and one of
// another type are the same (none), and nothing is converted (a string "1" is no number, a
// number no Boolean).
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmira {

class BridgeArguments {
 public:
  explicit BridgeArguments(const nlohmann::json& args) : args_(args) {}

  std::size_t size() const { return args_.is_array() ? args_.size() : 0; }
  const nlohmann::json* at(std::size_t i) const { return i < size() ? &args_[i] : nullptr; }
  std::optional<std::string> text(std::size_t i) const {
    auto* v = at(i);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }
  std::optional<bool> boolean(std::size_t i) const {
    auto* v = at(i);
    if (!v || !v->is_boolean()) return std::nullopt;
    return v->get<bool>();
  }
  // Any JSON number, read as a double.
  std::optional<double> number(std::size_t i) const {
    auto* v = at(i);
    if (!v || !v->is_number()) return std::nullopt;
    return v->get<double>();
  }
  std::optional<double> finite(std::size_t i) const {
    auto n = number(i);
    if (!n || !std::isfinite(*n)) return std::nullopt;
    return n;
  }
  bool isNull(std::size_t i) const {
    auto* v = at(i);
    return v && v->is_null();
  }
  bool isObject(std::size_t i) const {
    auto* v = at(i);
    return v && v->is_object();
  }
  bool isArray(std::size_t i) const {
    auto* v = at(i);
    return v && v->is_array();
  }

 private:
  const nlohmann::json& args_;
};

}  // namespace velmira
