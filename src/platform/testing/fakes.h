// Test doubles of the platform interfaces: in-memory, scriptable, recording what was asked.
#pragma once

#include <map>
#include <vector>

#include "platform/application.h"
#include "platform/bookmarks.h"
#include "platform/bundle_info.h"
#include "platform/mime_types.h"
#include "platform/user_defaults.h"
#include "platform/workspace.h"

namespace velmira::testing {

class FakeUserDefaults final : public UserDefaults {
 public:
  std::optional<nlohmann::json> get(const std::string& key) const override {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, const nlohmann::json& value) override { values[key] = value; }
  void remove(const std::string& key) override { values.erase(key); }
  std::map<std::string, nlohmann::json> values;
};

class FakeBundleInfo final : public BundleInfo {
 public:
  std::optional<std::filesystem::path> resources() const override { return resourcesPath; }
  std::optional<std::string> identifier() const override { return bundleIdentifier; }
  std::optional<std::string> string(const std::string& key) const override {
    auto it = info.find(key);
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  std::optional<std::filesystem::path> resourcesPath;
  std::optional<std::string> bundleIdentifier = "app.velmira.desktop";
  nlohmann::json info = nlohmann::json::object();
};

class FakeWorkspace final : public Workspace {
 public:
  bool openURL(const std::string& url) override {
    openedURLs.push_back(url);
    return allowOpen;
  }
  bool openFolder(const std::filesystem::path& folder) override {
    openedFolders.push_back(folder);
    return allowOpen;
  }
  std::optional<std::filesystem::path> applicationPath(const std::string& id) const override {
    auto it = applications.find(id);
    if (it == applications.end()) return std::nullopt;
    return it->second;
  }
  void observeVolumes(std::function<void()> m, std::function<void()> u) override {
    mounted = std::move(m);
    unmounted = std::move(u);
  }
  bool allowOpen = true;
  std::vector<std::string> openedURLs;
  std::vector<std::filesystem::path> openedFolders;
  std::map<std::string, std::filesystem::path> applications;
  std::function<void()> mounted, unmounted;
};

class FakeMimeTypes final : public MimeTypes {
 public:
  std::optional<std::string> forExtension(const std::string& extension) const override {
    auto it = types.find(extension);
    if (it == types.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> types;
};

class FakeApplication final : public Application {
 public:
  void terminate() override { ++terminations; }
  bool setActivationPolicy(ActivationPolicy p) override {
    if (!allowPolicyChange) return false;
    policy = p;
    return true;
  }
  void activate() override { ++activations; }
  int terminations = 0;
  int activations = 0;
  bool allowPolicyChange = true;
  ActivationPolicy policy = ActivationPolicy::accessory;
};

}  // namespace velmira::testing
