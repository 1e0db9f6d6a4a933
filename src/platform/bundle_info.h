// The application bundle's Info dictionary (Info.json beside Contents/) and its folders.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmira {

class BundleInfo {
 public:
  virtual ~BundleInfo() = default;
  // The bundle folder itself, the one that holds Contents/.
  virtual std::filesystem::path folder() const = 0;
  // Contents/Resources, or none when the bundle has no resource folder.
  virtual std::optional<std::filesystem::path> resources() const = 0;
  // CFBundleIdentifier, or none.
  virtual std::optional<std::string> identifier() const = 0;
  // A string value of the Info dictionary; none when absent or not a string.
  virtual std::optional<std::string> string(const std::string& key) const = 0;
};

}  // namespace velmira
