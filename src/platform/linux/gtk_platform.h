// The platform of the Linux desktop: GTK 3 on X11, WebKitGTK 4.1, GIO and ayatana. One per
// process, made after gtk_init on the main thread.
#pragma once

#include <filesystem>
#include <memory>

#include "platform/linux/ayatana_status_bar.h"
#include "platform/linux/file_user_defaults.h"
#include "platform/linux/gio_mime_types.h"
#include "platform/linux/gio_workspace.h"
#include "platform/linux/gtk_alerts.h"
#include "platform/linux/gtk_application_port.h"
#include "platform/linux/gtk_open_panel.h"
#include "platform/linux/gtk_save_panel.h"
#include "platform/linux/gtk_screens.h"
#include "platform/linux/json_bundle_info.h"
#include "platform/platform.h"

typedef struct _GdkPixbuf GdkPixbuf;

namespace velmira::gtk {

class GtkPlatform final : public Platform {
 public:
  // `bundle` is the running bundle; the user defaults are the suite of its identifier (or
  // `fallbackIdentifier`).
  GtkPlatform(JsonBundleInfo bundle, const std::string& fallbackIdentifier);
  ~GtkPlatform() override;
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  Application& application() override { return application_; }
  GtkApplicationPort& port() { return application_; }
  Screens& screens() override { return screens_; }
  StatusBar& statusBar() override { return statusBar_; }
  Workspace& workspace() override { return workspace_; }
  BundleInfo& bundle() override { return bundle_; }
  UserDefaults& standardDefaults() override { return defaults_; }
  MimeTypes& mimeTypes() override { return mimeTypes_; }
  Alerts& alerts() override { return alerts_; }
  OpenPanel& openPanel() override { return openPanel_; }
  SavePanel& savePanel() override { return savePanel_; }
  std::unique_ptr<Window> makeWindow(const WindowSpec& spec, WindowDelegate& delegate) override;
  std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration,
                                       WebViewDelegate& delegate) override;

 private:
  std::string identifier_;
  JsonBundleInfo bundle_;
  GtkApplicationPort application_;
  GtkScreens screens_;
  AyatanaStatusBar statusBar_{application_};
  GioWorkspace workspace_;
  FileUserDefaults defaults_;
  GioMimeTypes mimeTypes_;
  GtkAlerts alerts_;
  GtkOpenPanel openPanel_;
  GtkSavePanel savePanel_;
  GdkPixbuf* icon_ = nullptr;  // Velmira's mark, for its windows
};

}  // namespace velmira::gtk
