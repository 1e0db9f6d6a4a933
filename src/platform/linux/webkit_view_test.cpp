// The web view in the real engine: app scheme, bridge channel with the sending frame, user
// script placement and page calls. Runs on a private Xvfb.
#include "platform/linux/webkit_view.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <vector>

#include "platform/linux/gtk_test_environment.h"
#include "testing/temp_dir.h"

namespace velmira::gtk {
namespace {

using nlohmann::json;
using velmira::testing::runUntil;

constexpr char kEntry[] = "velmira://desktop/index.html";

const std::map<std::string, SchemeResponse> kFiles = {
    {"velmira://desktop/index.html",
     {"text/html",
      // No <meta charset>: the text encoding must come from the response.
      "<!doctype html><html><body><p id=t>\xE6\x98\xBE\xE7\xA4\xBA</p>"
      "<iframe src=\"frame.html\"></iframe><script>"
      "window.results = {injectedMain: window.injected === true,"
      "  charset: document.characterSet, type: document.contentType,"
      "  text: document.getElementById('t').textContent};"
      "window.webkit.messageHandlers.velmira.postMessage({op: 'echo', args: [1, [2, null]]})"
      "  .then(v => results.main = v, e => results.mainError = e.message);"
      "fetch('velmira://desktop/data.json').then(r => results.dataType ="
      "  r.headers.get('content-type'));"
      "fetch('velmira://desktop/missing.txt').then(() => results.missing = 'served',"
      "  () => results.missing = 'failed');"
      "</script></body></html>"}},
    {"velmira://desktop/frame.html",
     {"text/html",
      "<!doctype html><script>"
      "parent.results.injectedFrame = window.injected === true;"
      "window.webkit.messageHandlers.velmira.postMessage({op: 'echo', args: []})"
      "  .then(v => parent.results.frame = v, e => parent.results.frameError = e.message);"
      "</script>"}},
    {"velmira://desktop/data.json", {"application/json", "{}"}},
};

class WebKitViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* build = std::getenv("VELMIRA_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    WebKitView::Options options;
    options.userScript =
        "window.injected = typeof window.webkit?.messageHandlers?.velmira?.postMessage ==="
        " 'function';";
    options.extensionsFolder =
        std::filesystem::path(build) / "Velmira.app/Contents/Resources/WebExtensions";
    options.dataFolder = temp_ / "data";
    options.cacheFolder = temp_ / "cache";
    view_ = std::make_unique<WebKitView>(options);
    view_->onSchemeRequest = [this](const std::string& url, const std::string& method) {
      requests_.push_back(method + " " + url);
      auto it = kFiles.find(url);
      return it == kFiles.end() ? std::nullopt : std::optional<SchemeResponse>(it->second);
    };
    view_->onMessage = [this](const PageMessage& message, std::function<void(PageReply)> reply) {
      messages_.push_back(message);
      if (message.isMainFrame && message.frameURL == kEntry)
        reply(PageReply::value(json{{"value", message.body.value_or(nullptr)}}));
      else
        reply(PageReply::refusal("Untrusted request."));
    };
    view_->decideNavigation = [this](const NavigationAction& action) {
      navigations_.push_back(action.url);
      return action.url.rfind("velmira:", 0) == 0 ? NavigationPolicy::allow
                                                  : NavigationPolicy::cancel;
    };
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show_all(window_);
  }
  void TearDown() override {
    gtk_widget_destroy(window_);
    view_.reset();
  }

  // The page's `results` once `key` is present in it.
  json resultsWith(const std::string& key) {
    json results;
    runUntil(
        [&] {
          bool done = false;
          view_->callFunction("return window.results ?? null;", json::object(),
                              [&](PageCallResult r) {
                                if (auto* value = std::get_if<json>(&r)) results = *value;
                                done = true;
                              });
          runUntil([&] { return done; }, std::chrono::seconds(5));
          return results.is_object() && results.contains(key);
        },
        std::chrono::seconds(20));
    return results;
  }

  PageCallResult call(const std::string& body, const json& arguments) {
    std::optional<PageCallResult> result;
    view_->callFunction(body, arguments, [&](PageCallResult r) { result = std::move(r); });
    runUntil([&] { return result.has_value(); }, std::chrono::seconds(20));
    return result.value_or(PageCallResult(std::string("no answer")));
  }

  velmira::testing::TempDir temp_;
  std::unique_ptr<WebKitView> view_;
  GtkWidget* window_ = nullptr;
  std::vector<std::string> requests_;
  std::vector<PageMessage> messages_;
  std::vector<std::string> navigations_;
};

TEST_F(WebKitViewTest, BridgeNamesTheSendingFrameAndServesTheScheme) {
  view_->load(kEntry, std::chrono::seconds(60));
  json results = resultsWith("frameError");
  results = resultsWith("main");
  results = resultsWith("missing");
  results = resultsWith("dataType");

  // The main frame's request arrives with its body intact and gets its reply value.
  EXPECT_EQ(results["main"], (json{{"value", {{"op", "echo"}, {"args", {1, {2, nullptr}}}}}}));
  // The iframe is named as a sub-frame, so the refusal reaches its promise as the error text.
  EXPECT_EQ(results["frameError"], "Untrusted request.");
  ASSERT_EQ(messages_.size(), 2u);
  for (const auto& m : messages_) {
    if (m.isMainFrame)
      EXPECT_EQ(m.frameURL, kEntry);
    else
      EXPECT_EQ(m.frameURL, "velmira://desktop/frame.html");
  }

  // The user script runs in the main frame only.
  EXPECT_EQ(results["injectedMain"], true);
  EXPECT_EQ(results["injectedFrame"], false);

  // Types and text encoding travel with the response; a missing file fails the load.
  EXPECT_EQ(results["type"], "text/html");
  EXPECT_EQ(results["charset"], "UTF-8");
  EXPECT_EQ(results["text"], "\xE6\x98\xBE\xE7\xA4\xBA");
  EXPECT_EQ(results["dataType"], "application/json");
  EXPECT_EQ(results["missing"], "failed");
  EXPECT_EQ(requests_.front(), std::string("GET ") + kEntry);
}

TEST_F(WebKitViewTest, PageCallsCarryNestedArraysAndNull) {
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");

  const json args = {{"name", "tool"},
                     {"args", {{"list", {1, {nullptr, {2, {}}}, nullptr}}, {"none", nullptr}}},
                     {"connection", nullptr}};
  auto echoed =
      call("return await Promise.resolve([name, args, connection, typeof connection]);", args);
  ASSERT_TRUE(std::holds_alternative<json>(echoed));
  EXPECT_EQ(std::get<json>(echoed), (json{"tool", args["args"], nullptr, "object"}));

  // undefined answers null; a thrown error is the script's failure.
  auto undefinedResult = call("return undefined;", json::object());
  ASSERT_TRUE(std::holds_alternative<json>(undefinedResult));
  EXPECT_TRUE(std::get<json>(undefinedResult).is_null());
  EXPECT_TRUE(std::holds_alternative<std::string>(call("throw new Error('no');", json::object())));

  EXPECT_THROW(view_->callFunction("return 1;", {{"not-a-name", 1}}, [](PageCallResult) {}),
               std::invalid_argument);
}

TEST_F(WebKitViewTest, RefusedNavigationKeepsThePage) {
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");
  view_->evaluate("window.results.before = true; location.href = 'https://example.invalid/';");
  // Give the refused navigation time to be decided, then the page must still be the same one.
  runUntil(
      [&] { return !navigations_.empty() && navigations_.back() == "https://example.invalid/"; },
      std::chrono::seconds(10));
  EXPECT_EQ(navigations_.back(), "https://example.invalid/");
  json results = resultsWith("before");
  EXPECT_EQ(results["before"], true);
}

}  // namespace
}  // namespace velmira::gtk
