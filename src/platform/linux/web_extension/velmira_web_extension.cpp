// Web-process side of the page bridge. WebKitGTK's script-message signal does not say which frame
// sent a message, and the shell only trusts the main frame showing the start page. So the bridge's
// channel lives here instead: every frame of the page world gets
// window.webkit.messageHandlers.<name>.postMessage(body), and each call is forwarded to the web
// view as the user message <name> with the sending frame's main-frame flag and URL, read from
// WebKit at the time of the call (page script cannot supply or alter them). The promise resolves
// with the JSON value the shell replies, or rejects with an Error carrying the refusal text.
//
// Built without sanitizers: it is loaded into WebKit's uninstrumented web process.
#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <string>

#include "platform/linux/web_extension/bridge_body.h"
#include "platform/linux/web_extension/reply_text.h"

namespace {

// The handler name the application registered (initialisation data of the extension).
std::string handlerName;
// The prefix of the marker strings that stand for non-finite numbers (see bridge_body.h): random
// per web process and out of reach of page script, so no page string can pass for one.
std::string numberMarker;

// Runs before any page script of the frame: it captures JSON.parse, JSON.stringify, Number.isFinite
// and Error while they are still the engine's own, and installs a frozen window.webkit that the
// page cannot replace. The body is written as JSON here, non-finite numbers as marker strings.
constexpr char kInstaller[] = R"JS((function (send, name, marker) {
  'use strict';
  if (window.webkit !== undefined) return;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const isFinite = Number.isFinite;
  const makeError = (text) => new Error(text);
  // What the engine throws for a body whose JSON is too long for a string (or too deep).
  const TooLarge = RangeError;
  const postMessage = function postMessage(body) {
    return new Promise((resolve, reject) => {
      let marked = false;
      const carry = (key, value) => {
        if (typeof value !== 'number' || isFinite(value)) return value;
        marked = true;
        return marker + value;
      };
      let text;
      let tooLarge = false;
      try {
        text = stringify(body, carry);
      } catch (error) {
        text = undefined;
        tooLarge = error instanceof TooLarge;
      }
      send(typeof text === 'string' ? text : '', marked, tooLarge,
           (json) => resolve(parse(json)), (text) => reject(makeError(text)));
    });
  };
  const handler = Object.freeze({postMessage});
  Object.defineProperty(window, 'webkit', {
    value: Object.freeze({messageHandlers: Object.freeze({[name]: handler})}),
    configurable: false,
    enumerable: false,
    writable: false,
  });
}))JS";

// What one installed postMessage knows: the frame and page it belongs to, held weakly.
struct FrameLink {
  GWeakRef frame;
  GWeakRef page;
};

void freeFrameLink(gpointer data) {
  auto* link = static_cast<FrameLink*>(data);
  g_weak_ref_clear(&link->frame);
  g_weak_ref_clear(&link->page);
  delete link;
}

struct PendingCall {
  JSCValue* resolve;
  JSCValue* reject;
};

constexpr char kMalformed[] = "The request got a malformed reply.";

// Calls resolve or reject with `argument`, once.
void settleWith(PendingCall* call, bool ok, JSCValue* argument) {
  JSCValue* target = ok ? call->resolve : call->reject;
  JSCValue* result = jsc_value_function_call(target, JSC_TYPE_VALUE, argument, G_TYPE_NONE);
  if (result) g_object_unref(result);
  g_object_unref(call->resolve);
  g_object_unref(call->reject);
  delete call;
}

void settle(PendingCall* call, bool ok, const char* text) {
  JSCValue* argument = jsc_value_new_string(jsc_value_get_context(call->resolve), text);
  settleWith(call, ok, argument);
  g_object_unref(argument);
}

// A large reply: its text is in the one descriptor the reply carries.
void settleFromDescriptor(PendingCall* call, WebKitUserMessage* reply, bool ok, guint64 length) {
  GUnixFDList* descriptors = webkit_user_message_get_fd_list(reply);
  // The list keeps its own descriptor; the one it hands out is this side's to close.
  const int fd = descriptors && g_unix_fd_list_get_length(descriptors) == 1
                     ? g_unix_fd_list_get(descriptors, 0, nullptr)
                     : -1;
  GBytes* text = velmira::reply_text::readSealedText(fd, length);
  if (fd >= 0) close(fd);
  if (!text) {
    settle(call, false, kMalformed);
    return;
  }
  JSCValue* argument = jsc_value_new_string_from_bytes(jsc_value_get_context(call->resolve), text);
  g_bytes_unref(text);
  settleWith(call, ok, argument);
  g_object_unref(argument);
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    settle(call, false, error ? error->message : "The request could not be delivered.");
    if (error) g_error_free(error);
    return;
  }
  GVariant* parameters = webkit_user_message_get_parameters(reply);
  gboolean ok = FALSE;
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE("(bs)"))) {
    const char* text = nullptr;
    g_variant_get(parameters, "(b&s)", &ok, &text);
    settle(call, ok, text);
  } else if (parameters && g_variant_is_of_type(
                               parameters, G_VARIANT_TYPE(velmira::reply_text::kParametersType))) {
    guint64 length = 0;
    g_variant_get(parameters, velmira::reply_text::kParametersType, &ok, &length);
    settleFromDescriptor(call, reply, ok, length);
  } else {
    settle(call, false, kMalformed);
  }
  g_object_unref(reply);
}

// The native `send(text, marked, tooLarge, resolve, reject)` behind postMessage: `text` is the
// body as JSON (empty when it is not JSON-shaped), `marked` whether it holds number markers,
// `tooLarge` whether the body could not be written as JSON for its size.
void send(JSCValue* text, JSCValue* marked, JSCValue* tooLarge, JSCValue* resolve, JSCValue* reject,
          gpointer data) {
  auto* link = static_cast<FrameLink*>(data);
  auto* call = new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&link->frame));
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&link->page));
  if (!frame || !page) {
    if (frame) g_object_unref(frame);
    if (page) g_object_unref(page);
    settle(call, false, "The request could not be delivered.");
    return;
  }
  // A body that is not JSON-shaped (undefined, a function, a cycle) travels as "" and is refused.
  // The text is handed over, not copied: a body may be hundreds of megabytes.
  char* json = jsc_value_is_string(text) ? jsc_value_to_string(text) : nullptr;
  if (!json || !g_utf8_validate(json, -1, nullptr)) {
    g_free(json);
    json = g_strdup("");
  }
  velmira::bridge_body::replaceLoneSurrogateEscapes(json, std::strlen(json));
  const bool hasMarkers = jsc_value_to_boolean(marked);
  const char* uri = webkit_frame_get_uri(frame);
  GVariant* parameters =
      g_variant_new("(bs@ssb)", webkit_frame_is_main_frame(frame), uri ? uri : "",
                    g_variant_new_take_string(json), hasMarkers ? numberMarker.c_str() : "",
                    jsc_value_to_boolean(tooLarge));
  WebKitUserMessage* message = webkit_user_message_new(handlerName.c_str(), parameters);
  webkit_web_page_send_message_to_view(page, message, nullptr, onReply, call);
  g_object_unref(frame);
  g_object_unref(page);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                           gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* link = new FrameLink{};
  g_weak_ref_init(&link->frame, frame);
  g_weak_ref_init(&link->page, page);
  JSCValue* sender = jsc_value_new_function(context, "send", G_CALLBACK(send), link, freeFrameLink,
                                            G_TYPE_NONE, 5, JSC_TYPE_VALUE, JSC_TYPE_VALUE,
                                            JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* installer = jsc_context_evaluate(context, kInstaller, std::strlen(kInstaller));
  JSCValue* done =
      jsc_value_function_call(installer, JSC_TYPE_VALUE, sender, G_TYPE_STRING, handlerName.c_str(),
                              G_TYPE_STRING, numberMarker.c_str(), G_TYPE_NONE);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  if (done) g_object_unref(done);
  g_object_unref(installer);
  g_object_unref(sender);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension*, const GVariant* userData) {
  auto* data = const_cast<GVariant*>(userData);
  if (!data || !g_variant_is_of_type(data, G_VARIANT_TYPE_STRING)) return;
  handlerName = g_variant_get_string(data, nullptr);
  if (handlerName.empty()) return;
  char* nonce = g_uuid_string_random();
  numberMarker = std::string("\x01velmira-number:") + nonce + ":";
  g_free(nonce);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(onWindowObjectCleared), nullptr);
}
