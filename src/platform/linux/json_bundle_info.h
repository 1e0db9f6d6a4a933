// The bundle's Info dictionary from Contents/Info.json, and its resource folder.
#pragma once

#include <filesystem>

#include "platform/bundle_info.h"

namespace velmira::gtk {

class JsonBundleInfo final : public BundleInfo {
 public:
  // The bundle of the running executable (Contents/MacOS/<program>).
  static JsonBundleInfo forRunningExecutable();

  // Reads `contents`/Info.json once; a missing or malformed file is an empty dictionary.
  explicit JsonBundleInfo(std::filesystem::path contents);

  std::optional<std::filesystem::path> resources() const override;
  std::optional<std::string> identifier() const override;
  std::optional<std::string> string(const std::string& key) const override;

  const std::filesystem::path& contents() const { return contents_; }

 private:
  std::filesystem::path contents_;
  nlohmann::json info_ = nlohmann::json::object();
};

}  // namespace velmira::gtk
