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
  // A change is stored durably or throws std::system_error (the errno of the step that
  // failed), and then the store holds what it held before: a caller that records state it
  // relies on later (a grant, an undo record) fails its own operation instead of going on.
  virtual void set(const std::string& key, const nlohmann::json& value) = 0;
  virtual void remove(const std::string& key) = 0;
};

}  // namespace velmira
