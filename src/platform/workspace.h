// The desktop workspace: opening addresses and folders with the user's applications, finding
// installed applications, and volume mount notifications.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmira {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens an address with the user's default handler; false when the platform refuses.
  virtual bool openURL(const std::string& url) = 0;
  // Shows a folder in the file manager; false when the platform refuses.
  virtual bool openFolder(const std::filesystem::path& folder) = 0;
  // The installed application with this identifier (a desktop-entry id on Linux), or none.
  virtual std::optional<std::filesystem::path> applicationPath(const std::string& id) const = 0;
  // Mount and unmount notifications, delivered on the main queue.
  virtual void observeVolumes(std::function<void()> mounted, std::function<void()> unmounted) = 0;
};

}  // namespace velmira
