// Per-application key-value settings (a private file store on Linux).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace velmira {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  virtual std::optional<nlohmann::json> get(const std::string& key) const = 0;
  virtual void set(const std::string& key, const nlohmann::json& value) = 0;
  virtual void remove(const std::string& key) = 0;
};

}  // namespace velmira
