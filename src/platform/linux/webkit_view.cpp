#include "platform/linux/webkit_view.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "common/json.h"
#include "common/json_dump.h"
#include "common/main_queue.h"
#include "common/paths.h"
#include "platform/linux/web_extension/reply_text.h"

namespace velmira::gtk {

namespace {

constexpr char kArgumentsName[] = "__velmiraArguments";
constexpr char kUnhandled[] = "The request was not handled.";

// WebKit features that slow or stop a page whose view is hidden; the page keeps working while
// the workspace window is out of sight.
constexpr const char* kHiddenPageFeatures[] = {
    "HiddenPageDOMTimerThrottling",
    "HiddenPageDOMTimerThrottlingAutoIncreases",
    "HiddenPageCSSAnimationSuspension",
    "PageVisibilityBasedProcessSuppression",
};

// Values whose text is estimated below this are written at once, on the main thread: well
// under a millisecond, and cheaper than the trip to a lane and back. Larger ones go to a lane.
constexpr std::size_t kInlineTextBytes = 256 * 1024;

// The JSON the page receives. Ill-formed UTF-8 is replaced rather than refused.
std::string replyText(const nlohmann::json& value) { return jsonDump(value); }

// A GVariant string that takes `text` over rather than copying it: a reply may be very large.
GVariant* stringVariant(std::string text) {
  auto* owned = new std::string(std::move(text));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->c_str(), owned->size() + 1, [](gpointer p) { delete static_cast<std::string*>(p); },
      owned);
  GVariant* variant = g_variant_new_from_bytes(G_VARIANT_TYPE_STRING, bytes, TRUE);
  g_bytes_unref(bytes);
  return variant;
}

std::shared_ptr<GVariant> holdVariant(GVariant* variant) {
  return {g_variant_ref_sink(variant), [](GVariant* v) { g_variant_unref(v); }};
}

bool isBlob(const std::string& url) { return url.rfind("blob:", 0) == 0; }

bool isIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// A file chooser request answered exactly once: with the files, or cancelled (also when the
// delegate drops it unanswered).
class PendingChooser {
 public:
  explicit PendingChooser(WebKitFileChooserRequest* request)
      : request_(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request))) {}
  ~PendingChooser() { answer(std::nullopt); }
  PendingChooser(const PendingChooser&) = delete;
  PendingChooser& operator=(const PendingChooser&) = delete;

  void answer(const std::optional<std::vector<std::filesystem::path>>& files) {
    if (!request_) return;
    if (files && !files->empty()) {
      std::vector<const char*> names;
      for (const auto& file : *files) names.push_back(file.c_str());
      names.push_back(nullptr);
      webkit_file_chooser_request_select_files(request_, names.data());
    } else {
      webkit_file_chooser_request_cancel(request_);
    }
    g_object_unref(request_);
    request_ = nullptr;
  }

 private:
  WebKitFileChooserRequest* request_;
};

// Turns the web process's marker strings back into the non-finite numbers they stand for.
void restoreNonFiniteNumbers(nlohmann::json& value, std::string_view marker) {
  if (value.is_structured()) {
    for (auto& item : value) restoreNonFiniteNumbers(item, marker);
    return;
  }
  if (!value.is_string()) return;
  std::string_view text = value.get_ref<const std::string&>();
  if (!text.starts_with(marker)) return;
  text.remove_prefix(marker.size());
  constexpr double infinity = std::numeric_limits<double>::infinity();
  if (text == "NaN") value = std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") value = infinity;
  if (text == "-Infinity") value = -infinity;
}

}  // namespace

std::string pageFunctionSource(const std::string& body, const nlohmann::json& arguments,
                               const std::string& argumentsName) {
  if (!arguments.is_object()) throw std::invalid_argument("page call arguments must be an object");
  std::string source = "const " + argumentsName + "$ = JSON.parse(" + argumentsName + ");\n";
  for (const auto& [key, value] : arguments.items()) {
    (void)value;
    if (!isIdentifier(key) || key == argumentsName)
      throw std::invalid_argument("page call argument name is not an identifier: " + key);
    // The key is an identifier, so it is safe both as a name and inside the quotes.
    source += "const " + key + " = " + argumentsName + "$[\"" + key + "\"];\n";
  }
  return source + body;
}

// A reply's parameters: whether it resolves, and its text. A large one (written on a lane)
// carries its text in a sealed memory file instead, which the web process maps: WebKit would
// otherwise copy the whole text into its message on the main thread.
WebKitView::Payload WebKitView::replyPayload(bool resolved, std::string text, bool large) {
  if (large) {
    const int fd = reply_text::sealedTextFile(text);
    if (fd >= 0) {
      // The list owns the descriptor from here on and closes it when the last holder goes.
      GUnixFDList* list = g_unix_fd_list_new_from_array(&fd, 1);
      const auto length = static_cast<guint64>(text.size());
      return {holdVariant(g_variant_new(reply_text::kParametersType, resolved, length)),
              {list, [](GUnixFDList* l) { g_object_unref(l); }}};
    }
  }
  return {holdVariant(g_variant_new("(b@s)", resolved, stringVariant(std::move(text)))), nullptr};
}

// A page call's arguments: one JSON text under kArgumentsName.
WebKitView::Payload WebKitView::callArguments(std::string text, bool) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", kArgumentsName, stringVariant(std::move(text)));
  return {holdVariant(g_variant_builder_end(&builder)), nullptr};
}

// One bridge message awaiting its reply. If the shell drops it unanswered, the page still hears
// back, so its promise never hangs. Once the view is gone nothing more is sent.
class WebKitView::PendingReply {
 public:
  PendingReply(WebKitUserMessage* message, WeakOwner<WebKitView> view)
      : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))), view_(std::move(view)) {}
  ~PendingReply() { send(std::nullopt, std::nullopt); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(std::optional<nlohmann::json> value, std::optional<std::string> error) {
    if (!message_) return;
    std::shared_ptr<WebKitUserMessage> message(std::exchange(message_, nullptr),
                                               [](WebKitUserMessage* m) { g_object_unref(m); });
    auto* view = lockAnchor(view_);
    if (!view) return;
    const bool resolved = value.has_value();
    std::string refusal = resolved ? std::string() : error.value_or(kUnhandled);
    view->enqueue(
        std::move(value), std::move(refusal),
        [resolved](std::string text, bool large) {
          return replyPayload(resolved, std::move(text), large);
        },
        [message](std::optional<Payload> payload) {
          if (!payload) return;
          const char* name = webkit_user_message_get_name(message.get());
          // The reply holds its own reference to the list, which goes with the payload here.
          webkit_user_message_send_reply(
              message.get(), payload->descriptors
                                 ? webkit_user_message_new_with_fd_list(
                                       name, payload->variant.get(), payload->descriptors.get())
                                 : webkit_user_message_new(name, payload->variant.get()));
        });
  }

 private:
  WebKitUserMessage* message_;
  WeakOwner<WebKitView> view_;
};

struct WebKitView::Signals {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;

  static void initializeExtensions(WebKitWebContext* context, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    webkit_web_context_set_web_extensions_directory(context, self->folders_.extensions.c_str());
    // The extension installs the handler under the configured name.
    webkit_web_context_set_web_extensions_initialization_user_data(
        context, g_variant_new_string(self->configuration_.messageHandlerName.c_str()));
  }

  static void schemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    SchemeRequest question;
    if (const char* uri = webkit_uri_scheme_request_get_uri(request)) question.url = uri;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    question.method = method ? method : "GET";
    std::optional<SchemeResponse> answer;
    if (self->configuration_.schemeHandler)
      answer = self->configuration_.schemeHandler->start(question);
    if (!answer) {
      GError* error =
          g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                              "The file does not exist.");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    // The bytes stay owned by the answer (a mapped file, a string) until WebKit has read them.
    auto* owner = new std::shared_ptr<const void>(answer->owner);
    GBytes* bytes = g_bytes_new_with_free_func(
        answer->data, answer->size,
        [](gpointer p) { delete static_cast<std::shared_ptr<const void>*>(p); }, owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer->size));
    // WebKit takes the text encoding from the charset of the content type.
    const std::string type = answer->textEncoding
                                 ? answer->mimeType + "; charset=" + *answer->textEncoding
                                 : answer->mimeType;
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    soup_message_headers_set_content_length(headers, static_cast<goffset>(answer->size));
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (self->configuration_.messageHandlerName != webkit_user_message_get_name(message))
      return FALSE;
    auto pending = std::make_shared<PendingReply>(message, self->anchor_.weak());
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bsssb)")) ||
        !self->configuration_.messageHandler) {
      return TRUE;  // answered as unhandled when `pending` goes
    }
    gboolean isMain = FALSE;
    const char* frameURL = nullptr;
    const char* body = nullptr;
    const char* marker = nullptr;
    gboolean tooLarge = FALSE;
    g_variant_get(parameters, "(b&s&s&sb)", &isMain, &frameURL, &body, &marker, &tooLarge);
    ScriptMessage script;
    script.webView = self;
    script.mainFrame = isMain;
    if (frameURL[0] != '\0') script.frameURL = frameURL;
    script.bodyTooLarge = tooLarge;
    // A body that is not JSON-shaped, or is nested deeper than the reader allows, arrives as
    // null, which no request accepts.
    if (auto parsed = parseJson(body)) {
      if (marker[0] != '\0') restoreNonFiniteNumbers(*parsed, marker);
      script.body = std::move(*parsed);
    }
    self->configuration_.messageHandler->didReceive(
        std::move(script),
        [pending](std::optional<nlohmann::json> value, std::optional<std::string> error) {
          pending->send(std::move(value), std::move(error));
        });
    return TRUE;
  }

  // WebKitGTK names neither the target nor the source frame of a navigation. The main frame is
  // assumed, with the main frame's current address as the source; a blob address the policy
  // refuses for the main frame is let through until its response names the frame it loads in,
  // and is then decided again (sub-frames may show blobs). The main frame therefore never shows
  // anything the policy refused for it.
  static gboolean decidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decideResponse(self, decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      self->delegate_.newWindowRequested(url);
      return TRUE;
    }
    NavigationAction navigation;
    navigation.url = url;
    navigation.type =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED
            ? NavigationType::linkActivated
            : NavigationType::other;
    navigation.targetFrameExists = true;
    navigation.targetIsMainFrame = true;
    navigation.sourceIsMainFrame = true;
    if (const char* current = webkit_web_view_get_uri(view)) navigation.sourceFrameURL = current;
    switch (self->delegate_.decidePolicy(navigation)) {
      case NavigationPolicy::allow:
        webkit_policy_decision_use(decision);
        break;
      case NavigationPolicy::download:
        webkit_policy_decision_download(decision);
        break;
      case NavigationPolicy::cancel:
        if (isBlob(url)) {
          self->provisionalBlobs_.insert(url);
          webkit_policy_decision_use(decision);
        } else {
          webkit_policy_decision_ignore(decision);
        }
        break;
    }
    return TRUE;
  }

  static gboolean decideResponse(WebKitView* self, WebKitPolicyDecision* decision) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    const char* uri =
        webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
    auto provisional = self->provisionalBlobs_.find(uri ? uri : "");
    if (provisional == self->provisionalBlobs_.end()) return FALSE;
    self->provisionalBlobs_.erase(provisional);
    NavigationAction navigation;
    navigation.url = uri;
    navigation.targetFrameExists = true;
    navigation.targetIsMainFrame =
        webkit_response_policy_decision_is_main_frame_main_resource(response);
    navigation.sourceIsMainFrame = true;
    if (const char* current = webkit_web_view_get_uri(self->view_))
      navigation.sourceFrameURL = current;
    if (self->delegate_.decidePolicy(navigation) == NavigationPolicy::allow) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // New-window requests are refused in decide-policy; no view is ever made.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    static_cast<WebKitView*>(data)->delegate_.webContentProcessTerminated();
  }

  // One download the delegate follows.
  struct Download {
    WeakOwner<WebKitView> view;
    DownloadID id;
    bool hasDestination = false;
    bool failed = false;
  };

  static void downloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (webkit_download_get_web_view(download) != self->view_) return;
    const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
    const std::string url = uri ? uri : "";
    auto provisional = self->provisionalBlobs_.find(url);
    if (provisional != self->provisionalBlobs_.end()) {
      // A blob let through provisionally that WebKit made a download (the link's download
      // attribute): now it is known to be one, and the policy decides again.
      self->provisionalBlobs_.erase(provisional);
      NavigationAction navigation;
      navigation.url = url;
      navigation.targetFrameExists = true;
      navigation.targetIsMainFrame = true;
      navigation.shouldDownload = true;
      navigation.sourceIsMainFrame = true;
      if (const char* current = webkit_web_view_get_uri(self->view_))
        navigation.sourceFrameURL = current;
      if (self->delegate_.decidePolicy(navigation) != NavigationPolicy::download) {
        webkit_download_cancel(download);
        return;
      }
    }
    auto* state = new Download{self->anchor_.weak(), self->nextDownload_++};
    g_signal_connect(download, "decide-destination", G_CALLBACK(downloadDestination), state);
    g_signal_connect(download, "failed", G_CALLBACK(downloadFailed), state);
    g_signal_connect_data(
        download, "finished", G_CALLBACK(downloadFinished), state,
        [](gpointer p, GClosure*) { delete static_cast<Download*>(p); }, GConnectFlags(0));
  }

  static gboolean downloadDestination(WebKitDownload* download, gchar* suggested, gpointer data) {
    auto* state = static_cast<Download*>(data);
    std::optional<std::filesystem::path> destination;
    if (auto* view = lockAnchor(state->view))
      destination = view->delegate_.downloadDestination(state->id, suggested ? suggested : "");
    char* uri = destination ? g_filename_to_uri(destination->c_str(), nullptr, nullptr) : nullptr;
    if (!uri) {
      webkit_download_cancel(download);
      return TRUE;
    }
    state->hasDestination = true;
    webkit_download_set_allow_overwrite(download, FALSE);
    webkit_download_set_destination(download, uri);
    g_free(uri);
    return TRUE;
  }

  static void downloadFailed(WebKitDownload*, GError*, gpointer data) {
    auto* state = static_cast<Download*>(data);
    state->failed = true;
    auto* view = lockAnchor(state->view);
    if (state->hasDestination && view) view->delegate_.downloadFailed(state->id);
  }

  // WebKit sends "finished" after "failed" too; only a download that did not fail finished.
  static void downloadFinished(WebKitDownload*, gpointer data) {
    auto* state = static_cast<Download*>(data);
    auto* view = lockAnchor(state->view);
    if (state->hasDestination && !state->failed && view)
      view->delegate_.downloadFinished(state->id);
  }

  // WebKitGTK names no frame for a file input either: the main frame is assumed, with the main
  // frame's current address; it cannot tell whether the input allows directories.
  static gboolean runFileChooser(WebKitWebView* view, WebKitFileChooserRequest* request,
                                 gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    FileInputRequest input;
    input.mainFrame = true;
    if (const char* current = webkit_web_view_get_uri(view)) input.frameURL = current;
    input.allowsMultipleSelection = webkit_file_chooser_request_get_select_multiple(request);
    auto pending = std::make_shared<PendingChooser>(request);
    self->delegate_.runOpenPanel(
        input, [pending](std::optional<std::vector<std::filesystem::path>> files) {
          pending->answer(files);
        });
    return TRUE;
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WebKitView*>(data)->stopLoadTimer();
  }
};

WebKitView::WebKitView(const WebViewConfiguration& configuration, WebViewDelegate& delegate,
                       Folders folders)
    : configuration_(configuration),
      delegate_(delegate),
      folders_(std::move(folders)),
      signals_(new Signals) {
  // What the page stores (local storage, IndexedDB, HSTS, its cache) is the user's alone, as
  // every other file of the application is; WebKit's own files follow the umask inside. A link
  // above them (a ~/.cache moved to another disk) is the user's own arrangement and is kept.
  // Earlier versions left both folders with the umask's mode: they get 0700 back rather than
  // keeping the application from starting.
  for (const auto* folder : {&folders_.data, &folders_.cache})
    repairPrivateFolder(*folder, {.create = true, .createParents = true, .noFollowFinal = true});
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", folders_.data.c_str(),
                                      "base-cache-directory", folders_.cache.c_str(), nullptr);
  signals_->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_signal_connect(signals_->context, "initialize-web-extensions",
                   G_CALLBACK(Signals::initializeExtensions), this);
  const char* scheme = configuration_.scheme.c_str();
  webkit_web_context_register_uri_scheme(signals_->context, scheme, Signals::schemeRequest, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(signals_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);

  signals_->content = webkit_user_content_manager_new();
  if (!configuration_.userScript.empty()) {
    WebKitUserScript* script = webkit_user_script_new(
        configuration_.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(signals_->content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0;
       !configuration_.throttleWhenHidden && i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    for (const char* hidden : kHiddenPageFeatures) {
      if (std::strcmp(webkit_feature_get_identifier(feature), hidden) == 0)
        webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
  }
  webkit_feature_list_unref(features);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", signals_->context,
                                       "user-content-manager", signals_->content, "settings",
                                       settings, nullptr));
  g_object_unref(settings);
  g_object_ref_sink(view_);
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view_, &clear);

  g_signal_connect(view_, "user-message-received", G_CALLBACK(Signals::userMessage), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
  g_signal_connect(view_, "create", G_CALLBACK(Signals::create), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(Signals::terminated), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::loadChanged), this);
  g_signal_connect(view_, "run-file-chooser", G_CALLBACK(Signals::runFileChooser), this);
  g_signal_connect(signals_->context, "download-started", G_CALLBACK(Signals::downloadStarted),
                   this);
}

WebKitView::~WebKitView() {
  anchor_.release();
  // What still waits is not sent; its callers hear that the view went.
  auto waiting = std::move(outbox_);
  outbox_.clear();
  for (auto& outgoing : waiting) outgoing.send(std::nullopt);
  stopLoadTimer();
  g_signal_handlers_disconnect_by_data(view_, this);
  g_signal_handlers_disconnect_by_data(signals_->context, this);
  // The view may outlive this object inside a container; it must not call back any more.
  webkit_web_view_try_close(view_);
  g_object_unref(view_);
  g_object_unref(signals_->content);
  g_object_unref(signals_->context);
}

GtkWidget* WebKitView::widget() const { return GTK_WIDGET(view_); }

void WebKitView::stopLoadTimer() {
  if (loadTimer_) g_source_remove(loadTimer_);
  loadTimer_ = 0;
}

void WebKitView::load(const std::string& url, std::chrono::nanoseconds timeout) {
  stopLoadTimer();
  webkit_web_view_load_uri(view_, url.c_str());
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  loadTimer_ = g_timeout_add(
      static_cast<guint>(ms),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebKitView*>(data);
        self->loadTimer_ = 0;
        webkit_web_view_stop_loading(self->view_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebKitView::enqueue(std::optional<nlohmann::json> value, std::string text, Pack pack,
                         Send send) {
  Outgoing outgoing{nextOutgoing_++, true, {}, std::move(send)};
  MainQueue* queue = configuration_.queue;
  if (!pack) {
    // A script: nothing to write.
  } else if (!value) {
    outgoing.payload = pack(std::move(text), false);
  } else if (!queue || jsonDumpEstimate(*value, kInlineTextBytes) < kInlineTextBytes) {
    outgoing.payload = pack(replyText(*value), false);
  } else {
    // The lane gets the value itself (moved, never copied) and frees it there. It also
    // flattens the payload, which WebKit would otherwise do on this thread at a cost like the
    // JSON's, and hands it back; the view it came from may be gone by then.
    outgoing.ready = false;
    auto owned = std::make_shared<nlohmann::json>(std::move(*value));
    queue->background(Lane::userInitiated, [owned, pack = std::move(pack), queue, id = outgoing.id,
                                            view = anchor_.weak()]() mutable {
      // The value goes before the payload is made: a large reply's text is copied once more
      // into its memory file, and the value, the text and the file need not all be held at once.
      std::string serialized = replyText(*owned);
      owned.reset();
      Payload payload = pack(std::move(serialized), true);
      (void)g_variant_get_data(payload.variant.get());
      queue->post([payload, id, view] {
        if (auto* self = lockAnchor(view)) self->written(id, payload);
      });
    });
  }
  outbox_.push_back(std::move(outgoing));
  drain();
}

void WebKitView::written(std::uint64_t id, Payload payload) {
  for (auto& outgoing : outbox_) {
    if (outgoing.id == id) {
      outgoing.ready = true;
      outgoing.payload = std::move(payload);
      break;
    }
  }
  drain();
}

void WebKitView::drain() {
  while (!outbox_.empty() && outbox_.front().ready) {
    Outgoing next = std::move(outbox_.front());
    outbox_.pop_front();
    if (next.payload.descriptors) ++descriptorReplies_;
    next.send(std::move(next.payload));
  }
}

void WebKitView::evaluate(const std::string& script, std::function<void()> completed) {
  auto finish = completed ? std::make_shared<std::function<void()>>(std::move(completed)) : nullptr;
  MainQueue* queue = configuration_.queue;
  enqueue(std::nullopt, std::string(), nullptr,
          [this, script, finish, queue](std::optional<Payload> payload) {
            if (payload) {
              runScript(script, finish);
            } else if (finish) {
              // Only a view with a queue ever holds anything back.
              queue->post([finish] { (*finish)(); });
            }
          });
}

void WebKitView::runScript(const std::string& script,
                           std::shared_ptr<std::function<void()>> completed) {
  if (!completed) {
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return;
  }
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<std::function<void()>>> finish(
            static_cast<std::shared_ptr<std::function<void()>>*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        (**finish)();
      },
      new std::shared_ptr<std::function<void()>>(std::move(completed)));
}

void WebKitView::callAsyncFunction(const std::string& body, nlohmann::json arguments,
                                   std::function<void(PageCallResult)> done) {
  using Done = std::function<void(PageCallResult)>;
  // Refused at once, before anything waits: a key that is not a name.
  auto source =
      std::make_shared<const std::string>(pageFunctionSource(body, arguments, kArgumentsName));
  auto finish = std::make_shared<Done>(std::move(done));
  MainQueue* queue = configuration_.queue;
  enqueue(std::move(arguments), std::string(), callArguments,
          [this, source, finish, queue](std::optional<Payload> payload) {
            if (payload) {
              startCall(*source, *payload, std::move(*finish));
            } else {
              // Only a view with a queue ever holds anything back.
              queue->post([finish] { (*finish)({std::nullopt, "the view is gone"}); });
            }
          });
}

void WebKitView::startCall(const std::string& source, const Payload& arguments,
                           std::function<void(PageCallResult)> done) {
  using Done = std::function<void(PageCallResult)>;
  webkit_web_view_call_async_javascript_function(
      view_, source.c_str(), static_cast<gssize>(source.size()), arguments.variant.get(), nullptr,
      nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> finish(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (!value) {
          struct Failed {
            Done done;
            std::string why;
          };
          auto* failed = new Failed{std::move(*finish),
                                    error && error->message ? error->message : "the call failed"};
          if (error) g_error_free(error);
          // Reported from the next idle turn: when the web process died, WebKit fails the call
          // before it tells of the death, and the delegate must hear of the death first.
          g_idle_add(
              [](gpointer pending) -> gboolean {
                std::unique_ptr<Failed> call(static_cast<Failed*>(pending));
                call->done({std::nullopt, std::move(call->why)});
                return G_SOURCE_REMOVE;
              },
              failed);
          return;
        }
        std::optional<nlohmann::json> json = nlohmann::json(nullptr);
        if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
          // A value that is not JSON-shaped (a function, a cycle) or nested deeper than the
          // reader allows counts as a failed call.
          char* text = jsc_value_to_json(value, 0);
          json = text ? parseJson(text) : std::nullopt;
          g_free(text);
        }
        g_object_unref(value);
        (*finish)({std::move(json), json ? "" : "the result is no JSON value"});
      },
      new Done(std::move(done)));
}

}  // namespace velmira::gtk
