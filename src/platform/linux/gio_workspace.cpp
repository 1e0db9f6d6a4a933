#include "platform/linux/gio_workspace.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

namespace velmira::gtk {

namespace {

bool launchDefault(const char* uri) {
  GError* error = nullptr;
  const gboolean launched = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  if (error) g_error_free(error);
  return launched;
}

}  // namespace

GioWorkspace::GioWorkspace() = default;

GioWorkspace::~GioWorkspace() {
  if (monitor_) {
    g_signal_handlers_disconnect_by_data(monitor_, this);
    g_object_unref(monitor_);
  }
}

bool GioWorkspace::openURL(const std::string& url) {
  // Only a well-formed absolute address goes to a handler.
  if (url.find('\0') != std::string::npos ||
      !g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, nullptr))
    return false;
  return launchDefault(url.c_str());
}

bool GioWorkspace::openFolder(const std::filesystem::path& folder) {
  std::error_code error;
  if (!folder.is_absolute() || !std::filesystem::is_directory(folder, error)) return false;
  GFile* file = g_file_new_for_path(folder.c_str());
  char* uri = g_file_get_uri(file);
  const bool opened = launchDefault(uri);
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
  monitor_ = g_volume_monitor_get();
  g_signal_connect(monitor_, "mount-added", G_CALLBACK(onMountAdded), this);
  g_signal_connect(monitor_, "mount-removed", G_CALLBACK(onMountRemoved), this);
}

void GioWorkspace::onMountAdded(GVolumeMonitor*, void*, void* self) {
  auto* workspace = static_cast<GioWorkspace*>(self);
  if (workspace->mounted_) workspace->mounted_();
}

void GioWorkspace::onMountRemoved(GVolumeMonitor*, void*, void* self) {
  auto* workspace = static_cast<GioWorkspace*>(self);
  if (workspace->unmounted_) workspace->unmounted_();
}

}  // namespace velmira::gtk
