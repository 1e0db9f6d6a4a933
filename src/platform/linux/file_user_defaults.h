// User defaults as a private file store: one JSON object per suite in
// $XDG_CONFIG_HOME/<suite>/defaults.json (folder 0700, file 0600), rewritten atomically on every
// change; a change that cannot be written throws and is not kept. Main thread only.
#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "platform/user_defaults.h"

namespace velmira::gtk {

class FileUserDefaults final : public UserDefaults {
 public:
  // The store of `suite` (an application identifier) under the user's configuration folder.
  static std::filesystem::path fileForSuite(const std::string& suite);

  // Reads `file` once. A missing file is an empty store; a damaged one is also read as empty
  // and is kept beside the new file as "<name>.damaged" at the first change, never lost silently.
  explicit FileUserDefaults(std::filesystem::path file);

  std::optional<nlohmann::json> get(const std::string& key) const override;
  void set(const std::string& key, const nlohmann::json& value) override;
  void remove(const std::string& key) override;

 private:
  // Writes `values` as the whole store; throws (see UserDefaults) and leaves values_ alone.
  void save(const nlohmann::json& values);

  std::filesystem::path file_;
  nlohmann::json values_ = nlohmann::json::object();
  bool damaged_ = false;
};

}  // namespace velmira::gtk
