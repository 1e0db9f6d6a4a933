#include "platform/linux/gio_workspace.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gio/gunixmounts.h>

#include <algorithm>
#include <iterator>

namespace velmira::gtk {

namespace {

// The failure `error` tells of, with its message kept; `error` is freed.
HandlerLaunch refused(GError* error, const char* fallback) {
  HandlerLaunch launch{.started = false,
                       .reason = error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return launch;
}

// GIO starts the handler: the desktop entry's command line, its D-Bus activation and the
// launch context are GIO's to read (see the README).
HandlerLaunch launchDefault(const char* uri) {
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &error))
    return refused(error, "no handler started");
  if (error) g_error_free(error);
  return {.started = true};
}

}  // namespace

GioWorkspace::GioWorkspace() = default;

GioWorkspace::~GioWorkspace() {
  if (monitor_) {
    g_signal_handlers_disconnect_by_data(monitor_, this);
    g_object_unref(monitor_);
  }
  if (mountMonitor_) {
    g_signal_handlers_disconnect_by_data(mountMonitor_, this);
    g_object_unref(mountMonitor_);
  }
}

HandlerLaunch GioWorkspace::openURL(const std::string& url) {
  // Only a well-formed absolute address goes to a handler.
  if (url.find('\0') != std::string::npos) return {.reason = "the address holds a NUL byte"};
  GError* error = nullptr;
  if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &error))
    return refused(error, "not an absolute address");
  return launchDefault(url.c_str());
}

HandlerLaunch GioWorkspace::openFolder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return {.reason = "not an absolute path"};
  std::error_code error;
  if (!std::filesystem::is_directory(folder, error))
    return {.reason = error ? error.message() : std::string("not a folder")};
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  HandlerLaunch opened = launchDefault(uri);
  g_free(uri);
  g_object_unref(file);
  return opened;
}

std::optional<std::filesystem::path> GioWorkspace::applicationPath(const std::string& id) const {
  if (id.empty() || id.find('/') != std::string::npos) return std::nullopt;
  const std::string entry = id.ends_with(".desktop") ? id : id + ".desktop";
  GDesktopAppInfo* info = g_desktop_app_info_new(entry.c_str());
  if (!info) return std::nullopt;
  std::optional<std::filesystem::path> path;
  if (const char* file = g_desktop_app_info_get_filename(info)) path = file;
  g_object_unref(info);
  return path;
}

void GioWorkspace::observeVolumes(std::function<void()> mounted, std::function<void()> unmounted) {
  mounted_ = std::move(mounted);
  unmounted_ = std::move(unmounted);
  if (monitor_) return;
  mountPoints_ = mountPoints();
  mountMonitor_ = g_unix_mount_monitor_get();
  g_signal_connect(mountMonitor_, "mounts-changed", G_CALLBACK(onMountsChanged), this);
  monitor_ = g_volume_monitor_get();
  g_signal_connect(monitor_, "mount-added", G_CALLBACK(onMountAdded), this);
  g_signal_connect(monitor_, "mount-removed", G_CALLBACK(onMountRemoved), this);
}

namespace {

// A mount of GIO's own without a local mount point (an SMB or SFTP share through GVfs): the
// mount table never shows it, so only the volume monitor tells of it. Every other mount of the
// volume monitor is also in the table, and is told of from there once.
bool withoutMountPoint(void* mount) {
  GFile* root = g_mount_get_root(G_MOUNT(mount));
  const bool native = g_file_is_native(root);
  g_object_unref(root);
  return !native;
}

}  // namespace

void GioWorkspace::onMountAdded(GVolumeMonitor*, void* mount, void* self) {
  auto* workspace = static_cast<GioWorkspace*>(self);
  if (workspace->mounted_ && withoutMountPoint(mount)) workspace->mounted_();
}

void GioWorkspace::onMountRemoved(GVolumeMonitor*, void* mount, void* self) {
  auto* workspace = static_cast<GioWorkspace*>(self);
  if (workspace->unmounted_ && withoutMountPoint(mount)) workspace->unmounted_();
}

std::set<std::string> GioWorkspace::mountPoints() {
  std::set<std::string> points;
  // The table alone: a question to a mount itself (its permissions, say) waits for as long as
  // its server does not answer, and a dead network mount would hold the main thread.
  GList* mounts = g_unix_mounts_get(nullptr);
  for (GList* item = mounts; item; item = item->next) {
    auto* entry = static_cast<GUnixMountEntry*>(item->data);
    const char* path = g_unix_mount_get_mount_path(entry);
    if (path && !g_unix_mount_is_system_internal(entry)) points.insert(path);
  }
  g_list_free_full(mounts, reinterpret_cast<GDestroyNotify>(g_unix_mount_free));
  return points;
}

// The table only says that something changed: the difference from the last reading says
// whether a mount came, went, or both (one event each way, as the volume monitor gives them).
void GioWorkspace::onMountsChanged(GUnixMountMonitor*, void* self) {
  auto* workspace = static_cast<GioWorkspace*>(self);
  auto now = mountPoints();
  const auto& before = workspace->mountPoints_;
  const bool added = std::any_of(now.begin(), now.end(),
                                 [&](const std::string& p) { return !before.contains(p); });
  const bool removed = std::any_of(before.begin(), before.end(),
                                   [&](const std::string& p) { return !now.contains(p); });
  workspace->mountPoints_ = std::move(now);
  if (removed && workspace->unmounted_) workspace->unmounted_();
  if (added && workspace->mounted_) workspace->mounted_();
}

}  // namespace velmira::gtk
