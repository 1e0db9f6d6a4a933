// The one WebKitGTK web view of the application, wired to its configuration: the app scheme, the
// bridge channel of the web-process extension (which names the sending frame), the user script,
// page calls and the delegate. Main thread only; every callback runs on the main thread.
//
// Replies and page calls reach the page in the order they were issued. The JSON of a large one
// is written on a background lane of the configured queue; whatever was issued after it waits.
// A large reply's text reaches the web process in a sealed memory file beside the message, so
// that WebKit does not copy it into the message on the main thread.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "common/weak_anchor.h"
#include "platform/web_view.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _GVariant GVariant;
typedef struct _GUnixFDList GUnixFDList;

namespace velmira::gtk {

class WebKitView final : public WebView {
 public:
  struct Folders {
    std::filesystem::path extensions;  // the bundle's web-process extension modules
    std::filesystem::path data;        // web site data (local storage and the like)
    std::filesystem::path cache;
  };

  // `configuration`'s handlers and `delegate` outlive the view. The data and cache folders are
  // made by the private folder rule first (the user's own folder with another mode gets 0700
  // back); a folder that fails it throws std::system_error and no view is made.
  WebKitView(const WebViewConfiguration& configuration, WebViewDelegate& delegate, Folders folders);
  ~WebKitView() override;
  WebKitView(const WebKitView&) = delete;
  WebKitView& operator=(const WebKitView&) = delete;

  GtkWidget* widget() const;

  void load(const std::string& url, std::chrono::nanoseconds timeout) override;
  void evaluate(const std::string& script, std::function<void()> completed) override;
  // The arguments travel as one JSON text unpacked in front of `body`, because WebKitGTK's own
  // argument passing cannot carry arrays or null.
  void callAsyncFunction(const std::string& body, nlohmann::json arguments,
                         std::function<void(PageCallResult)> done) override;
  // How many replies were sent with their text in a descriptor (the large ones, from a lane).
  std::size_t descriptorReplies() const { return descriptorReplies_; }

 private:
  struct Signals;
  class PendingReply;
  // What WebKit sends for a reply or a page call (its parameters, its arguments), serialized,
  // and the descriptors that travel beside a reply (a large reply's text), owned by the list.
  struct Payload {
    std::shared_ptr<GVariant> variant;
    std::shared_ptr<GUnixFDList> descriptors;
  };
  // Wraps a JSON text into the payload; `large` when it runs on a lane, where it may touch
  // nothing but the text.
  using Pack = std::function<Payload(std::string text, bool large)>;
  // Makes the WebKit call (a script carries its own text and gets no payload), or, given none,
  // tells its caller that the view went first: then it must not touch the view.
  using Send = std::function<void(std::optional<Payload> payload)>;
  // One thing to send to the page, waiting for the ones issued before it.
  struct Outgoing {
    std::uint64_t id = 0;
    bool ready = false;  // false while a lane writes the payload
    Payload payload;
    Send send;
  };

  static Payload replyPayload(bool resolved, std::string text, bool large);
  static Payload callArguments(std::string text, bool large);
  void stopLoadTimer();
  // Queues `send` behind everything issued before, with `pack` of `text`, or of the JSON of
  // `value` when there is one: written here when small, on a background lane when large.
  // Without `pack` the send is ready at once and gets no payload.
  void enqueue(std::optional<nlohmann::json> value, std::string text, Pack pack, Send send);
  void written(std::uint64_t id, Payload payload);
  void drain();
  void runScript(const std::string& script, std::shared_ptr<std::function<void()>> completed);
  void startCall(const std::string& source, const Payload& arguments,
                 std::function<void(PageCallResult)> done);

  WebViewConfiguration configuration_;
  WebViewDelegate& delegate_;
  Folders folders_;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<Signals> signals_;
  unsigned loadTimer_ = 0;
  // Blob addresses let through before WebKit said which frame they load in (see decidePolicy).
  std::multiset<std::string> provisionalBlobs_;
  DownloadID nextDownload_ = 1;
  std::deque<Outgoing> outbox_;
  std::uint64_t nextOutgoing_ = 1;
  std::size_t descriptorReplies_ = 0;
  // Cleared when the view goes: downloads and file choosers that outlive it stop calling back.
  WeakAnchor<WebKitView> anchor_{this};
};

// The script that unpacks `argumentsName` (one JSON text of an object) into one constant per key
// in front of `body`. Throws std::invalid_argument for a key that is not an identifier.
std::string pageFunctionSource(const std::string& body, const nlohmann::json& arguments,
                               const std::string& argumentsName);

}  // namespace velmira::gtk
