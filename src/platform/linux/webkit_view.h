// The one WebKitGTK web view of the application and what it is wired to: the app scheme, the
// bridge channel of the web-process extension, the user script, page calls and the delegates.
// Main thread only; every callback is called on the main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace velmira::gtk {

// A file or route answered over the app scheme.
struct SchemeResponse {
  std::string mimeType;
  std::string bytes;
};

// One call of window.webkit.messageHandlers.velmira.postMessage, with the sending frame as the
// web process saw it. `body` is none when the page sent something that is not JSON-shaped.
struct PageMessage {
  bool isMainFrame = false;
  std::string frameURL;
  std::optional<nlohmann::json> body;
};

// The page's promise resolves with a value or rejects with a text, exactly once.
struct PageReply {
  static PageReply value(nlohmann::json v) { return {true, std::move(v), {}}; }
  static PageReply refusal(std::string text) { return {false, nullptr, std::move(text)}; }
  bool resolved = true;
  nlohmann::json result;
  std::string errorText;
};

// The outcome of a page call: the function's value (null for undefined), or the script's failure.
using PageCallResult = std::variant<nlohmann::json, std::string>;

enum class NavigationType {
  linkActivated,
  formSubmitted,
  backForward,
  reload,
  formResubmitted,
  other
};
enum class NavigationPolicy { allow, cancel, download };

struct NavigationAction {
  std::string url;
  NavigationType type = NavigationType::other;
  // WebKitGTK names no target frame when it asks about a navigation; the main frame's own
  // document is checked again when its response arrives (see `decideMainResponse`).
  std::optional<bool> targetIsMainFrame;
  bool isUserGesture = false;
};

class WebKitView {
 public:
  struct Options {
    std::string scheme = "velmira";
    std::string userScript;  // injected at document start into the main frame only
    std::filesystem::path extensionsFolder;
    std::filesystem::path dataFolder;  // web site data (local storage and the like)
    std::filesystem::path cacheFolder;
  };

  explicit WebKitView(Options options);
  ~WebKitView();
  WebKitView(const WebKitView&) = delete;
  WebKitView& operator=(const WebKitView&) = delete;

  GtkWidget* widget() const;
  WebKitWebView* view() const { return view_; }

  // Loads `url`; stops the load when it has not finished after `timeout`.
  void load(const std::string& url, std::chrono::milliseconds timeout);
  // Runs `script` in the page world of the main frame; the result is dropped.
  void evaluate(const std::string& script);
  // Runs `body` as an async function in the page world of the main frame. Each key of
  // `arguments` (an object) becomes a constant of that name holding its value: the arguments
  // travel as one JSON text, because WebKitGTK's own argument passing drops arrays and null.
  void callFunction(const std::string& body, const nlohmann::json& arguments,
                    std::function<void(PageCallResult)> done);

  // Delegates. Unset ones answer: no scheme response, refusal, cancel.
  std::function<std::optional<SchemeResponse>(const std::string& url, const std::string& method)>
      onSchemeRequest;
  std::function<void(const PageMessage&, std::function<void(PageReply)> reply)> onMessage;
  std::function<NavigationPolicy(const NavigationAction&)> decideNavigation;
  // A main-frame document about to be shown (after its navigation was allowed); false stops it.
  std::function<bool(const std::string& url)> decideMainResponse;
  std::function<void(const std::string& url)> onNewWindow;
  std::function<void()> onWebProcessTerminated;

 private:
  struct Signals;
  void stopLoadTimer();

  Options options_;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Signals> signals_;
  unsigned loadTimer_ = 0;
};

// Builds the script that unpacks `argumentsName` (one JSON text) into named constants in front
// of `body`. Exposed for tests.
std::string pageFunctionSource(const std::string& body, const nlohmann::json& arguments,
                               const std::string& argumentsName);

}  // namespace velmira::gtk
