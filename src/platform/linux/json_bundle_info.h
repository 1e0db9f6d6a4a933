// The bundle's Info dictionary from Contents/Info.json, and its resource folder.
#pragma once

#include <filesystem>

#include "common/shared_settings.h"
#include "platform/bundle_info.h"

namespace velmira::gtk {

class JsonBundleInfo final : public BundleInfo {
 public:
  // The bundle of the running executable (Contents/MacOS/<program>).
  static JsonBundleInfo forRunningExecutable();

  // Reads `contents`/Info.json once; a missing or malformed file is an empty dictionary.
  explicit JsonBundleInfo(std::filesystem::path contents) : file_(std::move(contents)) {}

  std::filesystem::path folder() const override { return file_.contents().parent_path(); }
  std::optional<std::filesystem::path> resources() const override { return file_.resources(); }
  std::optional<std::string> identifier() const override { return file_.identifier(); }
  std::optional<std::string> string(const std::string& key) const override {
    return file_.string(key);
  }

  const std::filesystem::path& contents() const { return file_.contents(); }
  const BundleInfoFile& file() const { return file_; }

 private:
  explicit JsonBundleInfo(BundleInfoFile file) : file_(std::move(file)) {}
  BundleInfoFile file_;
};

}  // namespace velmira::gtk
