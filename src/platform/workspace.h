// The desktop workspace: opening addresses and folders with the user's applications, finding
// installed applications, and volume mount notifications.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace velmira {

// Whether an address or folder went to the user's handler, and why not when it did not (the
// platform's own account, for the log and error details; the page never sees it).
struct HandlerLaunch {
  bool started = false;
  std::string reason;
  explicit operator bool() const { return started; }
};

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens an address with the user's default handler.
  virtual HandlerLaunch openURL(const std::string& url) = 0;
  // Shows a folder in the file manager.
  virtual HandlerLaunch openFolder(const std::filesystem::path& folder) = 0;
  // The installed application with this identifier (a desktop-entry id on Linux), or none.
  virtual std::optional<std::filesystem::path> applicationPath(const std::string& id) const = 0;
  // Mount and unmount notifications, delivered on the main queue.
  virtual void observeVolumes(std::function<void()> mounted, std::function<void()> unmounted) = 0;
};

}  // namespace velmira
