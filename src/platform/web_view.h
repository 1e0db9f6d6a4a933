// The one web view: its custom-scheme handler, its script-message handler with reply, the
// bridge user script, and calls from native code into the page. Every callback below runs on
// the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velmira {

class MainQueue;
class WebView;

// One request of the registered scheme.
struct SchemeRequest {
  std::optional<std::string> url;  // none when the request carries no URL
  std::string method;
};

// A successful answer. `data`/`size` stay valid while `owner` lives (a mapped file, a string).
struct SchemeResponse {
  std::string url;
  std::string mimeType;
  std::optional<std::string> textEncoding;  // "utf-8" for text types, else none
  std::shared_ptr<const void> owner;
  const char* data = nullptr;
  std::size_t size = 0;
};

class SchemeHandler {
 public:
  virtual ~SchemeHandler() = default;
  // Answers synchronously: a response (sent with its length, then finished), or none, which the
  // platform reports to the page as a missing file and nothing else.
  virtual std::optional<SchemeResponse> start(const SchemeRequest& request) = 0;
};

// A message the page posted to the registered handler name.
struct ScriptMessage {
  const WebView* webView = nullptr;     // the web view that sent it
  bool mainFrame = false;               // sent from the main frame
  std::optional<std::string> frameURL;  // the URL of the sending frame's request
  // The posted body as JSON (a JS number arrives as a JSON number, null as null).
  nlohmann::json body;
  // The body could not be carried: its JSON is too large to write (it arrives as null).
  bool bodyTooLarge = false;
};

// Exactly one call per message: a value (the promise resolves) or an error text (it rejects).
using ScriptReply =
    std::function<void(std::optional<nlohmann::json> value, std::optional<std::string> error)>;

class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  // `message` is handed over: a body may be hundreds of megabytes, and is moved on, not copied.
  virtual void didReceive(ScriptMessage message, ScriptReply reply) = 0;
};

struct WebViewConfiguration {
  std::string scheme;  // served by `schemeHandler`
  SchemeHandler* schemeHandler = nullptr;
  std::string messageHandlerName;  // registered in the page content world
  ScriptMessageHandler* messageHandler = nullptr;
  std::string userScript;  // injected at document start, main frame only
  // False: the page keeps running (timers, animation) while the window is hidden.
  bool throttleWhenHidden = false;
  // The main queue, whose background lanes write the JSON of large replies and page-call
  // arguments so that the main thread is not held for it. Without one everything is written
  // on the main thread.
  MainQueue* queue = nullptr;
};

enum class NavigationType { linkActivated, other };
enum class NavigationPolicy { allow, cancel, download };

struct NavigationAction {
  std::string url;
  NavigationType type = NavigationType::other;
  bool targetFrameExists = false;
  bool targetIsMainFrame = false;
  bool shouldDownload = false;
  bool sourceIsMainFrame = false;
  std::optional<std::string> sourceFrameURL;
};

// One download of the web view, named by a number unique for the web view's life.
using DownloadID = std::uint64_t;

// A file input of the page asking for files.
struct FileInputRequest {
  bool mainFrame = false;
  std::optional<std::string> frameURL;  // the URL of the requesting frame's request
  bool allowsMultipleSelection = false;
  bool allowsDirectories = false;
};

class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  virtual NavigationPolicy decidePolicy(const NavigationAction& action) = 0;
  // The page asked for a new window (window.open, target=_blank); no web view is ever made.
  virtual void newWindowRequested(const std::string& url) = 0;
  virtual void webContentProcessTerminated() = 0;

  // Downloads (navigations answered with `download`). The destination file for a download
  // whose suggested name is `suggestedFilename`, or none, which cancels it.
  virtual std::optional<std::filesystem::path> downloadDestination(
      DownloadID, const std::string& /*suggestedFilename*/) {
    return std::nullopt;
  }
  // Exactly one of these ends every download that got a destination.
  virtual void downloadFinished(DownloadID) {}
  virtual void downloadFailed(DownloadID) {}

  // A file input asks for files; `done` (exactly once, main thread) gets the chosen files, or
  // none when nothing was chosen.
  virtual void runOpenPanel(
      const FileInputRequest&,
      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) {
    done(std::nullopt);
  }
};

// A call into the page: its result (undefined as null), or none and why (the engine's own
// account, for error details and the log; the page's texts never carry it).
struct PageCallResult : std::optional<nlohmann::json> {
  PageCallResult(std::optional<nlohmann::json> value = std::nullopt, std::string why = {})
      : std::optional<nlohmann::json>(std::move(value)), failure(std::move(why)) {}
  std::string failure;
};

class WebView {
 public:
  virtual ~WebView() = default;
  // Loads `url` with the default cache policy; the load gives up after `timeout`.
  virtual void load(const std::string& url, std::chrono::nanoseconds timeout) = 0;
  // Evaluates `script` in the page content world of the main frame without waiting for its
  // result; failures are ignored. `completed`, when set, is called once evaluation ended.
  virtual void evaluate(const std::string& script, std::function<void()> completed) = 0;
  // Calls the asynchronous function body `body` in the page content world of the main frame
  // with `arguments` (an object: each key a parameter name, its value that parameter), awaiting
  // a returned promise. `done` gets the result (undefined as null), or none when the script threw
  // or the call failed. `arguments` is handed over: it may be large, and is moved on, not copied.
  virtual void callAsyncFunction(const std::string& body, nlohmann::json arguments,
                                 std::function<void(PageCallResult)> done) = 0;
};

}  // namespace velmira
