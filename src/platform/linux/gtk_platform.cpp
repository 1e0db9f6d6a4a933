#include "platform/linux/gtk_platform.h"

#include <unistd.h>

#include <iostream>

#include "common/app_identity.h"
#include "platform/linux/gtk_desktop_window.h"
#include "platform/linux/webkit_view.h"

namespace velmira::gtk {

namespace {

constexpr const char* kWebExtensionFile = "libvelmira-web-extension.so";
constexpr std::string_view kMissingWebExtension =
    "Velmira cannot start: its bundle has no web-process extension "
    "(Resources/WebExtensions/libvelmira-web-extension.so).\n";

}  // namespace

GtkPlatform::GtkPlatform(JsonBundleInfo bundle, const std::string& fallbackIdentifier)
    : identifier_(bundle.identifier().value_or(fallbackIdentifier)),
      bundle_(std::move(bundle)),
      defaults_(FileUserDefaults::fileForSuite(identifier_)) {}

std::unique_ptr<Window> GtkPlatform::makeWindow(const WindowSpec& spec, WindowDelegate& delegate) {
  return std::make_unique<GtkDesktopWindow>(spec, delegate, application_);
}

std::unique_ptr<WebView> GtkPlatform::makeWebView(const WebViewConfiguration& configuration,
                                                  WebViewDelegate& delegate) {
  WebKitView::Folders folders;
  folders.extensions =
      bundle_.resources().value_or(bundle_.contents() / "Resources") / "WebExtensions";
  // Without the extension the page has no bridge, and the window would take every click.
  if (::access((folders.extensions / kWebExtensionFile).c_str(), R_OK) != 0) {
    std::cerr << kMissingWebExtension;
    return nullptr;
  }
  // The page's own storage, per application as the platform keeps it.
  folders.data = xdgDataHome() / identifier_ / "WebKit";
  folders.cache = xdgCacheHome() / identifier_ / "WebKit";
  return std::make_unique<WebKitView>(configuration, delegate, folders);
}

}  // namespace velmira::gtk
