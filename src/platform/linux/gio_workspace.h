// The workspace through GIO: addresses and folders open with the user's default handlers (a
// desktop entry is launched directly, never through a shell), applications are desktop entries,
// and mounts come from the kernel's mount table (every mount point, wherever it lies, read
// from the table alone) and, for mounts of GIO's own that have no mount point (network shares),
// from the volume monitor. Main thread only.
#pragma once

#include <set>
#include <string>

#include "platform/workspace.h"

typedef struct _GVolumeMonitor GVolumeMonitor;
typedef struct _GUnixMountMonitor GUnixMountMonitor;

namespace velmira::gtk {

class GioWorkspace final : public Workspace {
 public:
  GioWorkspace();
  ~GioWorkspace() override;
  GioWorkspace(const GioWorkspace&) = delete;
  GioWorkspace& operator=(const GioWorkspace&) = delete;

  HandlerLaunch openURL(const std::string& url) override;
  HandlerLaunch openFolder(const std::filesystem::path& folder) override;
  // `id` is a desktop-entry id ("name" or "name.desktop"); the answer is its desktop file.
  std::optional<std::filesystem::path> applicationPath(const std::string& id) const override;
  void observeVolumes(std::function<void()> mounted, std::function<void()> unmounted) override;

 private:
  static void onMountAdded(GVolumeMonitor*, void* mount, void* self);
  static void onMountRemoved(GVolumeMonitor*, void* mount, void* self);
  static void onMountsChanged(GUnixMountMonitor*, void* self);
  // The mount points of the table, system mounts (/proc, /sys, /run and the like) left out.
  static std::set<std::string> mountPoints();

  GVolumeMonitor* monitor_ = nullptr;
  GUnixMountMonitor* mountMonitor_ = nullptr;
  std::set<std::string> mountPoints_;
  std::function<void()> mounted_;
  std::function<void()> unmounted_;
};

}  // namespace velmira::gtk
