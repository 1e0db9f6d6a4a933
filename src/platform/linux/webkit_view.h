// The one WebKitGTK web view of the application, wired to its configuration: the app scheme, the
// bridge channel of the web-process extension (which names the sending frame), the user script,
// page calls and the delegate. Main thread only; every callback runs on the main thread.
#pragma once

#include <filesystem>
#include <set>
#include <string>

#include "common/weak_anchor.h"
#include "platform/web_view.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmira::gtk {

class WebKitView final : public WebView {
 public:
  struct Folders {
    std::filesystem::path extensions;  // the bundle's web-process extension modules
    std::filesystem::path data;        // web site data (local storage and the like)
    std::filesystem::path cache;
  };

  // `configuration`'s handlers and `delegate` outlive the view.
  WebKitView(const WebViewConfiguration& configuration, WebViewDelegate& delegate, Folders folders);
  ~WebKitView() override;
  WebKitView(const WebKitView&) = delete;
  WebKitView& operator=(const WebKitView&) = delete;

  GtkWidget* widget() const;

  void load(const std::string& url, std::chrono::nanoseconds timeout) override;
  void evaluate(const std::string& script, std::function<void()> completed) override;
  // The arguments travel as one JSON text unpacked in front of `body`, because WebKitGTK's own
  // argument passing cannot carry arrays or null.
  void callAsyncFunction(const std::string& body, const nlohmann::json& arguments,
                         std::function<void(std::optional<nlohmann::json>)> done) override;

 private:
  struct Signals;
  void stopLoadTimer();

  WebViewConfiguration configuration_;
  WebViewDelegate& delegate_;
  Folders folders_;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Signals> signals_;
  unsigned loadTimer_ = 0;
  // Blob addresses let through before WebKit said which frame they load in (see decidePolicy).
  std::multiset<std::string> provisionalBlobs_;
  DownloadID nextDownload_ = 1;
  // Cleared when the view goes: downloads and file choosers that outlive it stop calling back.
  WeakAnchor<WebKitView> anchor_{this};
};

// The script that unpacks `argumentsName` (one JSON text of an object) into one constant per key
// in front of `body`. Throws std::invalid_argument for a key that is not an identifier.
std::string pageFunctionSource(const std::string& body, const nlohmann::json& arguments,
                               const std::string& argumentsName);

}  // namespace velmira::gtk
