#include "platform/linux/webkit_view.h"

#include <webkit2/webkit2.h>

#include <cstring>
#include <stdexcept>

namespace velmira::gtk {

namespace {

constexpr char kBridgeMessage[] = "velmira";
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

std::string replyText(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

NavigationType navigationType(WebKitNavigationType type) {
  switch (type) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      return NavigationType::linkActivated;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED:
      return NavigationType::formSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD:
      return NavigationType::backForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD:
      return NavigationType::reload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED:
      return NavigationType::formResubmitted;
    default:
      return NavigationType::other;
  }
}

bool isIdentifier(const std::string& name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// One bridge message awaiting its reply. If the shell drops it unanswered, the page still hears
// back, so its promise never hangs.
class PendingReply {
 public:
  explicit PendingReply(WebKitUserMessage* message)
      : message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
  ~PendingReply() {
    if (message_) send(PageReply::refusal(kUnhandled));
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  void send(const PageReply& reply) {
    if (!message_) return;
    const std::string text = reply.resolved ? replyText(reply.result) : reply.errorText;
    GVariant* parameters = g_variant_new("(bs)", reply.resolved, text.c_str());
    webkit_user_message_send_reply(message_, webkit_user_message_new(kBridgeMessage, parameters));
    g_object_unref(message_);
    message_ = nullptr;
  }

 private:
  WebKitUserMessage* message_;
};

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

struct WebKitView::Signals {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;

  static void initializeExtensions(WebKitWebContext* context, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    webkit_web_context_set_web_extensions_directory(context,
                                                    self->options_.extensionsFolder.c_str());
  }

  static void schemeRequest(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    std::optional<SchemeResponse> answer;
    if (self->onSchemeRequest && uri) answer = self->onSchemeRequest(uri, method ? method : "GET");
    if (!answer) {
      GError* error =
          g_error_new_literal(WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST,
                              "The file does not exist.");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    auto* bytes = new std::string(std::move(answer->bytes));
    GBytes* data_bytes = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data_bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data_bytes)));
    // Text travels as UTF-8; WebKit reads the charset from the content type it is given.
    const std::string type = answer->mimeType.rfind("text/", 0) == 0
                                 ? answer->mimeType + "; charset=utf-8"
                                 : answer->mimeType;
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", type.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data_bytes);
  }

  static gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (std::strcmp(webkit_user_message_get_name(message), kBridgeMessage) != 0) return FALSE;
    auto pending = std::make_shared<PendingReply>(message);
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (!parameters || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bss)")) ||
        !self->onMessage) {
      return TRUE;  // answered as unhandled when `pending` goes
    }
    gboolean isMain = FALSE;
    const char* frameURL = nullptr;
    const char* body = nullptr;
    g_variant_get(parameters, "(b&s&s)", &isMain, &frameURL, &body);
    PageMessage page{static_cast<bool>(isMain), frameURL, std::nullopt};
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) page.body = std::move(parsed);
    self->onMessage(page, [pending](PageReply reply) { pending->send(reply); });
    return TRUE;
  }

  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                               WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
      const char* uri =
          webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
      if (self->decideMainResponse && !self->decideMainResponse(uri ? uri : "")) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string url = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      if (self->onNewWindow) self->onNewWindow(url);
      return TRUE;
    }
    NavigationAction navigation{
        url, navigationType(webkit_navigation_action_get_navigation_type(action)), std::nullopt,
        static_cast<bool>(webkit_navigation_action_is_user_gesture(action))};
    const NavigationPolicy policy =
        self->decideNavigation ? self->decideNavigation(navigation) : NavigationPolicy::cancel;
    switch (policy) {
      case NavigationPolicy::allow:
        webkit_policy_decision_use(decision);
        break;
      case NavigationPolicy::download:
        webkit_policy_decision_download(decision);
        break;
      case NavigationPolicy::cancel:
        webkit_policy_decision_ignore(decision);
        break;
    }
    return TRUE;
  }

  // New-window requests are all refused in decide-policy; this only guards against a view being
  // asked for anyway.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

  static void terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (self->onWebProcessTerminated) self->onWebProcessTerminated();
  }

  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<WebKitView*>(data)->stopLoadTimer();
  }
};

WebKitView::WebKitView(Options options) : options_(std::move(options)), signals_(new Signals) {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.dataFolder.c_str(), "base-cache-directory",
      options_.cacheFolder.c_str(), nullptr);
  signals_->context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  g_signal_connect(signals_->context, "initialize-web-extensions",
                   G_CALLBACK(Signals::initializeExtensions), this);
  webkit_web_context_register_uri_scheme(signals_->context, options_.scheme.c_str(),
                                         Signals::schemeRequest, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(signals_->context);
  webkit_security_manager_register_uri_scheme_as_secure(security, options_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, options_.scheme.c_str());

  signals_->content = webkit_user_content_manager_new();
  if (!options_.userScript.empty()) {
    WebKitUserScript* script =
        webkit_user_script_new(options_.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(signals_->content, script);
    webkit_user_script_unref(script);
  }

  WebKitSettings* settings = webkit_settings_new();
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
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
}

WebKitView::~WebKitView() {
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

void WebKitView::load(const std::string& url, std::chrono::milliseconds timeout) {
  stopLoadTimer();
  webkit_web_view_load_uri(view_, url.c_str());
  loadTimer_ = g_timeout_add(
      static_cast<guint>(timeout.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<WebKitView*>(data);
        self->loadTimer_ = 0;
        webkit_web_view_stop_loading(self->view_);
        return G_SOURCE_REMOVE;
      },
      this);
}

void WebKitView::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

void WebKitView::callFunction(const std::string& body, const nlohmann::json& arguments,
                              std::function<void(PageCallResult)> done) {
  const std::string source = pageFunctionSource(body, arguments, kArgumentsName);
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", kArgumentsName,
                        g_variant_new_string(replyText(arguments).c_str()));
  auto* callback = new std::function<void(PageCallResult)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      view_, source.c_str(), static_cast<gssize>(source.size()), g_variant_builder_end(&builder),
      nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(PageCallResult)>> finish(
            static_cast<std::function<void(PageCallResult)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(object), result, &error);
        if (!value) {
          std::string text = error ? error->message : "The script failed.";
          if (error) g_error_free(error);
          (*finish)(text);
          return;
        }
        nlohmann::json json = nullptr;
        if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
          char* text = jsc_value_to_json(value, 0);
          if (!text) {
            g_object_unref(value);
            (*finish)(std::string("The script returned a value that is not JSON-shaped."));
            return;
          }
          json = nlohmann::json::parse(text, nullptr, false);
          g_free(text);
        }
        g_object_unref(value);
        if (json.is_discarded()) {
          (*finish)(std::string("The script returned a value that is not JSON-shaped."));
          return;
        }
        (*finish)(std::move(json));
      },
      callback);
}

}  // namespace velmira::gtk
