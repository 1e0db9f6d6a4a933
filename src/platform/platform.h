// Everything the application takes from the platform, in one place: the services it reads at
// any time and the factories of its one window and one web view.
#pragma once

#include <memory>

#include "platform/alerts.h"
#include "platform/application.h"
#include "platform/bundle_info.h"
#include "platform/mime_types.h"
#include "platform/open_panel.h"
#include "platform/save_panel.h"
#include "platform/screens.h"
#include "platform/status_bar.h"
#include "platform/user_defaults.h"
#include "platform/web_view.h"
#include "platform/window.h"
#include "platform/workspace.h"

namespace velmira {

class Platform {
 public:
  virtual ~Platform() = default;
  virtual Application& application() = 0;
  virtual Screens& screens() = 0;
  virtual StatusBar& statusBar() = 0;
  virtual Workspace& workspace() = 0;
  virtual BundleInfo& bundle() = 0;
  // The application's standard user defaults.
  virtual UserDefaults& standardDefaults() = 0;
  virtual MimeTypes& mimeTypes() = 0;
  virtual Alerts& alerts() = 0;
  virtual OpenPanel& openPanel() = 0;
  virtual SavePanel& savePanel() = 0;
  // A new hidden window; `delegate` outlives it.
  virtual std::unique_ptr<Window> makeWindow(const WindowSpec& spec, WindowDelegate& delegate) = 0;
  // A new web view with `configuration` (its handlers outlive it) and `delegate`; none when the
  // installation cannot make one (the platform has then said why on standard error).
  virtual std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration,
                                               WebViewDelegate& delegate) = 0;
};

}  // namespace velmira
