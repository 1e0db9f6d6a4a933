// The web view in the real engine: app scheme, bridge channel with the sending frame, user
// script placement and page calls. Runs on a private Xvfb.
#include "platform/linux/webkit_view.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/glib_queue.h"
#include "common/json.h"
#include "common/manual_queue.h"
#include "common/paths.h"
#include "platform/linux/web_extension/reply_text.h"
#include "testing/platform/linux/gtk_test_environment.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

namespace velmira::gtk {
namespace {

using nlohmann::json;
using velmira::testing::runUntil;

constexpr char kEntry[] = "velmira://desktop/index.html";

// The reply files this process holds open.
std::size_t openReplyFiles() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.string().starts_with("/memfd:velmira-reply")) ++count;
  }
  return count;
}

// url → (MIME type, bytes)
const std::map<std::string, std::pair<std::string, std::string>> kFiles = {
    {"velmira://desktop/index.html",
     {"text/html",
      // No <meta charset>: the text encoding must come from the response.
      "<!doctype html><html><body><p id=t>\xE6\x98\xBE\xE7\xA4\xBA</p><script>"
      "window.results = {injectedMain: window.injected === true,"
      "  charset: document.characterSet, type: document.contentType,"
      "  text: document.getElementById('t').textContent};"
      "window.webkit.messageHandlers.velmira.postMessage({op: 'echo', args: [1, [2, null]]})"
      "  .then(v => results.main = v, e => results.mainError = e.message);"
      "fetch('velmira://desktop/data.json').then(r => results.dataType ="
      "  r.headers.get('content-type'));"
      "fetch('velmira://desktop/missing.txt').then(() => results.missing = 'served',"
      "  () => results.missing = 'failed');"
      // Sub-frames may only show blobs; this one asks the bridge as well.
      "const frame = document.createElement('iframe');"
      "frame.src = URL.createObjectURL(new Blob([`<script>"
      "parent.results.injectedFrame = window.injected === true;"
      "window.webkit.messageHandlers.velmira.postMessage({op: 'echo', args: []})"
      "  .then(v => parent.results.frame = v, e => parent.results.frameError = e.message);"
      "<\\/script>`], {type: 'text/html'}));"
      "document.body.appendChild(frame);"
      "</script></body></html>"}},
    {"velmira://desktop/data.json", {"application/json", "{}"}},
    {"velmira://desktop/export.html",
     {"text/html",
      "<!doctype html><body style='margin:0'>"
      "<input id=f type=file multiple style='position:absolute;left:0;top:0;width:300px;"
      "height:100px'><script>"
      "window.results = {ready: true};"
      "document.getElementById('f').addEventListener('change', (e) =>"
      "  results.files = [...e.target.files].map((f) => f.name));"
      "window.exportBlob = () => { const a = document.createElement('a');"
      "  a.href = URL.createObjectURL(new Blob(['hello'], {type: 'text/plain'}));"
      "  a.download = 'dir/report.txt'; document.body.appendChild(a); a.click(); };"
      "</script></body>"}},
};

// The test's side of the view: serves kFiles, trusts only the main frame on the entry page,
// and allows only app-scheme navigations.
class TestDelegates : public SchemeHandler, public ScriptMessageHandler, public WebViewDelegate {
 public:
  std::optional<velmira::SchemeResponse> start(const SchemeRequest& request) override {
    requests.push_back(request.method + " " + request.url.value_or(""));
    auto it = kFiles.find(request.url.value_or(""));
    if (it == kFiles.end()) return std::nullopt;
    auto bytes = std::make_shared<std::string>(it->second.second);
    velmira::SchemeResponse response;
    response.url = *request.url;
    response.mimeType = it->second.first;
    if (response.mimeType.rfind("text/", 0) == 0) response.textEncoding = "utf-8";
    response.owner = bytes;
    response.data = bytes->data();
    response.size = bytes->size();
    return response;
  }
  void didReceive(ScriptMessage message, ScriptReply reply) override {
    messages.push_back(message);
    if (message.mainFrame && message.frameURL == kEntry && message.body.is_object() &&
        message.body.value("op", "") == "large")
      reply(large, std::nullopt);
    else if (message.mainFrame && message.frameURL == kEntry)
      reply(json{{"value", message.body}}, std::nullopt);
    else
      reply(std::nullopt, "Untrusted request.");
  }
  NavigationPolicy decidePolicy(const NavigationAction& action) override {
    navigations.push_back(action.url);
    const bool fromPage = action.sourceIsMainFrame && action.sourceFrameURL &&
                          action.sourceFrameURL->rfind("velmira://desktop/", 0) == 0;
    if (action.shouldDownload && fromPage && action.url.rfind("blob:", 0) == 0)
      return NavigationPolicy::download;
    if (action.url == "velmira://desktop/export.html" && action.targetIsMainFrame)
      return NavigationPolicy::allow;
    if (action.url == kEntry && action.targetIsMainFrame) return NavigationPolicy::allow;
    if (!action.targetIsMainFrame && action.url.rfind("blob:", 0) == 0)
      return NavigationPolicy::allow;
    return NavigationPolicy::cancel;
  }
  void newWindowRequested(const std::string& url) override { newWindows.push_back(url); }
  void webContentProcessTerminated() override { ++terminations; }
  std::optional<std::filesystem::path> downloadDestination(DownloadID id,
                                                           const std::string& name) override {
    suggested.push_back(name);
    downloads.push_back(id);
    return destination;
  }
  void downloadFinished(DownloadID id) override { finished.push_back(id); }
  void downloadFailed(DownloadID id) override { failed.push_back(id); }
  void runOpenPanel(
      const FileInputRequest& request,
      std::function<void(std::optional<std::vector<std::filesystem::path>>)> done) override {
    fileInputs.push_back(request);
    done(chosenFiles);
  }

  std::vector<std::string> requests;
  std::vector<ScriptMessage> messages;
  std::vector<std::string> navigations;
  std::vector<std::string> newWindows;
  int terminations = 0;
  std::optional<std::filesystem::path> destination;
  std::vector<std::string> suggested;
  std::vector<DownloadID> downloads, finished, failed;
  std::vector<FileInputRequest> fileInputs;
  std::optional<std::vector<std::filesystem::path>> chosenFiles;
  json large;  // the reply to {op: "large"}
};

// A reply of a few MiB, far above what is written on the main thread, with every kind of byte
// the writer treats apart: quotes, backslashes, control bytes, two- to four-byte UTF-8.
json largeValue() {
  std::string text;
  while (text.size() < (4u << 20))
    text +=
        "plain words \"quoted\" back\\slash\n\t\x01 \xE6\x98\xBE\xE7\xA4\xBA \xC3\xA9 "
        "\xF0\x9F\x98\x80 ";
  return {{"text", text}, {"list", {1, -2.5, nullptr, true, json::object(), json::array()}}};
}

class WebKitViewTest : public ::testing::Test {
 protected:
  void SetUp() override { makeView(queue()); }
  void TearDown() override { destroyView(); }
  // The queue the view is given: the real GLib one, whose lanes are threads.
  virtual MainQueue* queue() { return &glib_; }

  void makeView(MainQueue* queue) {
    const char* build = std::getenv("VELMIRA_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    WebViewConfiguration configuration;
    configuration.queue = queue;
    configuration.scheme = "velmira";
    configuration.schemeHandler = &delegates_;
    configuration.messageHandlerName = "velmira";
    configuration.messageHandler = &delegates_;
    configuration.userScript =
        "window.injected = typeof window.webkit?.messageHandlers?.velmira?.postMessage ==="
        " 'function';";
    WebKitView::Folders folders{
        std::filesystem::path(build) / "Velmira.app/Contents/Resources/WebExtensions",
        temp_ / "data", temp_ / "cache"};
    view_ = std::make_unique<WebKitView>(configuration, delegates_, folders);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show_all(window_);
  }
  void destroyView() {
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_.reset();
  }

  // Posts the page's requests {op: "large"} and {op: "small"} in that order; each reply is
  // recorded in window.order as it arrives. Returns once the delegate has answered both.
  void requestLargeThenSmall() {
    view_->evaluate(
        "window.order = [];"
        "const bridge = window.webkit.messageHandlers.velmira;"
        "bridge.postMessage({op: 'large', args: []}).then(() => order.push('large'));"
        "bridge.postMessage({op: 'small', args: []}).then(() => order.push('small'));",
        nullptr);
    // The entry page's own requests (its frame's among them) may still come in after these.
    ASSERT_TRUE(runUntil(
        [&] {
          return std::any_of(
              delegates_.messages.begin(), delegates_.messages.end(),
              [](const ScriptMessage& m) { return m.body.value("op", "") == "small"; });
        },
        std::chrono::seconds(60)));
  }

  // On a view whose lanes run only when the test says: the page asks for a large reply, then a
  // small one, and the large one is handed to a lane, not written here.
  void largeReplyWaitingForItsLane() {
    view_->load(kEntry, std::chrono::seconds(60));
    resultsWith("main");
    delegates_.large = largeValue();
    ASSERT_NO_FATAL_FAILURE(requestLargeThenSmall());
    ASSERT_EQ(manual_.pendingBackground(), 1u);
  }

  // The page's `results` once `key` is present in it.
  json resultsWith(const std::string& key) {
    json results;
    runUntil(
        [&] {
          const auto answer =
              call("return window.results ?? null;", json::object(), std::chrono::seconds(10));
          if (answer && answer->is_object()) results = *answer;
          return results.contains(key);
        },
        std::chrono::seconds(60));
    return results;
  }

  // The call's result; "no answer" when it never finished. The answer is shared with the
  // callback, which may still come after the wait has given up on a loaded machine.
  std::optional<json> call(const std::string& body, const json& arguments,
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto result = std::make_shared<std::optional<std::optional<json>>>();
    view_->callAsyncFunction(body, arguments,
                             [result](std::optional<json> r) { *result = std::move(r); });
    runUntil([&] { return result->has_value(); }, limit);
    return result->value_or(json("no answer"));
  }

  velmira::testing::TempDir temp_;
  TestDelegates delegates_;
  GLibQueue glib_;
  ManualQueue manual_;  // its lanes run only when the test says
  std::unique_ptr<WebKitView> view_;
  GtkWidget* window_ = nullptr;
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
  ASSERT_EQ(delegates_.messages.size(), 2u);
  for (const auto& m : delegates_.messages) {
    if (m.mainFrame)
      EXPECT_EQ(m.frameURL, kEntry);
    else
      EXPECT_EQ(m.frameURL.value_or("").rfind("blob:velmira://desktop/", 0), 0u);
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
  EXPECT_EQ(delegates_.requests.front(), std::string("GET ") + kEntry);
}

TEST_F(WebKitViewTest, PageCallsCarryNestedArraysAndNull) {
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");

  const json args = {{"name", "tool"},
                     {"args", {{"list", {1, {nullptr, {2, {}}}, nullptr}}, {"none", nullptr}}},
                     {"connection", nullptr}};
  EXPECT_EQ(
      call("return await Promise.resolve([name, args, connection, typeof connection]);", args),
      (json{"tool", args["args"], nullptr, "object"}));

  // undefined answers null; a thrown error or a value that is not JSON-shaped is a failure.
  EXPECT_EQ(call("return undefined;", json::object()), json(nullptr));
  EXPECT_EQ(call("throw new Error('no');", json::object()), std::nullopt);
  EXPECT_EQ(call("return () => 1;", json::object()), std::nullopt);
  // A failure keeps WebKit's account of it.
  std::optional<PageCallResult> thrown;
  view_->callAsyncFunction("throw new Error('velmira-no');", json::object(),
                           [&](PageCallResult r) { thrown = std::move(r); });
  ASSERT_TRUE(runUntil([&] { return thrown.has_value(); }, std::chrono::seconds(60)));
  EXPECT_FALSE(*thrown);
  EXPECT_NE(thrown->failure.find("velmira-no"), std::string::npos) << thrown->failure;

  EXPECT_THROW(view_->callAsyncFunction("return 1;", {{"not-a-name", 1}}, [](auto) {}),
               std::invalid_argument);
}

TEST_F(WebKitViewTest, LargeRepliesAndPageCallArgumentsArriveWhole) {
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");
  delegates_.large = largeValue();
  EXPECT_EQ(call("return await window.webkit.messageHandlers.velmira.postMessage("
                 "    {op: 'large', args: []});",
                 json::object()),
            delegates_.large);
  EXPECT_EQ(call("return value;", {{"value", delegates_.large}}), delegates_.large);
  // The reply's text went in a descriptor, which is closed once WebKit has sent it.
  EXPECT_EQ(view_->descriptorReplies(), 1u);
  EXPECT_TRUE(runUntil([] { return openReplyFiles() == 0; }, std::chrono::seconds(10)));

  // A view that goes while a real lane writes: the writer, running beside the teardown, must
  // neither touch the view nor leak (the sanitizer build checks).
  ASSERT_NO_FATAL_FAILURE(requestLargeThenSmall());
  destroyView();
}

// The view on a manual queue: its lanes run only when the test says.
class WebKitViewOnManualLanes : public WebKitViewTest {
 protected:
  MainQueue* queue() override { return &manual_; }
};

TEST_F(WebKitViewOnManualLanes, LargeRepliesAreWrittenOnALaneAndKeepTheOrder) {
  ASSERT_NO_FATAL_FAILURE(largeReplyWaitingForItsLane());
  // The small reply and a page call issued after the large one wait for it.
  view_->callAsyncFunction("window.order.push('call'); return null;", json::object(), [](auto) {});
  manual_.runBackground();
  json order;
  runUntil(
      [&] {
        order =
            call("return window.order;", json::object(), std::chrono::seconds(10)).value_or(json());
        return order.size() >= 3;
      },
      std::chrono::seconds(60));
  EXPECT_EQ(order, (json{"large", "small", "call"}));
  EXPECT_EQ(view_->descriptorReplies(), 1u);  // the large one only
}

TEST_F(WebKitViewOnManualLanes, AViewGoneWhileALaneWritesSendsNothingMore) {
  ASSERT_NO_FATAL_FAILURE(largeReplyWaitingForItsLane());
  // What waits behind the reply tells its caller that the view went, from the queue.
  std::optional<std::optional<json>> called;
  bool evaluated = false;
  view_->callAsyncFunction("return 1;", json::object(), [&](auto r) { called = r; });
  view_->evaluate("1", [&] { evaluated = true; });
  destroyView();
  EXPECT_FALSE(called || evaluated);
  manual_.runBackground();
  ASSERT_TRUE(called.has_value());
  EXPECT_EQ(*called, std::nullopt);  // a failed call
  EXPECT_TRUE(evaluated);
  EXPECT_EQ(openReplyFiles(), 0u);  // the late reply's file went with it
}

mode_t folderMode(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// What the page stores lies in private folders even under the usual umask, which WebKit's own
// files follow. Folders an earlier version left with the umask's mode get 0700 back and keep
// what they hold; a link at the folder or another user's folder makes no view at all.
TEST_F(WebKitViewTest, ThePageStoresIntoPrivateFolders) {
  destroyView();
  std::filesystem::remove_all(temp_ / "data");
  std::filesystem::remove_all(temp_ / "cache");
  const mode_t previous = ::umask(022);
  makeView(queue());
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");
  view_->evaluate("localStorage.setItem('library', 'x'.repeat(4096));", nullptr);
  std::filesystem::path storedFile;
  const auto stored = [&] {
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(temp_ / "data", error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error))
      // The item's 4096 UTF-16 characters on disk, in the database or its write-ahead log.
      if (it->path().filename().native().find(".localstorage") != std::string::npos &&
          it->is_regular_file(error) && it->file_size(error) >= 8192)
        return storedFile = it->path(), true;
    return false;
  };
  EXPECT_TRUE(runUntil(stored, std::chrono::seconds(30)));
  EXPECT_EQ(folderMode(temp_ / "data"), 0700u);
  EXPECT_EQ(folderMode(temp_ / "cache"), 0700u);

  // As an earlier version left them.
  destroyView();
  for (const char* folder : {"data", "cache"}) ::chmod((temp_ / folder).c_str(), 0755);
  ::chmod(storedFile.c_str(), 0644);
  makeView(queue());
  EXPECT_EQ(folderMode(temp_ / "data"), 0700u);
  EXPECT_EQ(folderMode(temp_ / "cache"), 0700u);
  EXPECT_EQ(folderMode(storedFile), 0644u) << "WebKit's own files stay as they are";
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");
  EXPECT_EQ(call("return localStorage.getItem('library')?.length ?? null;", json::object())
                .value_or(json()),
            json(4096));

  destroyView();
  WebViewConfiguration configuration;
  configuration.queue = queue();
  const auto refusal = [&](const std::filesystem::path& data) -> std::string {
    try {
      WebKitView view(configuration, delegates_, {temp_ / "ext", data, temp_ / "c"});
      return "a view";
    } catch (const std::system_error& error) {
      return std::generic_category().message(error.code().value());
    }
  };
  // A link at the folder itself is refused; links above it are the user's layout.
  std::filesystem::create_directory(temp_ / "elsewhere");
  ::chmod((temp_ / "elsewhere").c_str(), 0755);
  std::filesystem::create_directory_symlink(temp_ / "elsewhere", temp_ / "moved");
  EXPECT_EQ(refusal(temp_ / "moved"), std::generic_category().message(ENOTDIR));
  EXPECT_EQ(folderMode(temp_ / "elsewhere"), 0755u) << "a link's target is left as it is";
  velmira::testing::writeFile(temp_ / "file", "not a folder");
  EXPECT_EQ(refusal(temp_ / "file"), std::generic_category().message(ENOTDIR));
  EXPECT_NO_THROW(WebKitView(configuration, delegates_,
                             {temp_ / "ext", temp_ / "moved/data", temp_ / "moved/cache"}));
  EXPECT_EQ(folderMode(temp_ / "elsewhere/data"), 0700u);
  ::umask(previous);

  VELMIRA_NEED(::geteuid() == 0, "root (to give a folder away)");
  std::filesystem::create_directory(temp_ / "theirs");
  ASSERT_EQ(::chown((temp_ / "theirs").c_str(), 65534, 65534), 0);
  ::chmod((temp_ / "theirs").c_str(), 0755);
  EXPECT_EQ(refusal(temp_ / "theirs"), std::generic_category().message(EACCES));
  EXPECT_EQ(folderMode(temp_ / "theirs"), 0755u) << "another user's folder is left as it is";
}

TEST_F(WebKitViewTest, RefusedNavigationKeepsThePage) {
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");
  // An outside page, then a blob in the main frame (allowed only in sub-frames): both refused.
  const std::string away[] = {
      "location.href = 'https://example.invalid/';",
      "location.href = URL.createObjectURL(new Blob(['<p>away</p>'], {type: 'text/html'}));",
  };
  for (const auto& script : away) {
    bool evaluated = false;
    view_->evaluate("window.results.before = true;" + script, [&] { evaluated = true; });
    const auto decided = delegates_.navigations.size();
    runUntil([&] { return delegates_.navigations.size() > decided; }, std::chrono::seconds(10));
    // Let a navigation that slipped through commit before looking.
    runUntil([] { return false; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(evaluated);
    json results = resultsWith("before");
    EXPECT_EQ(results["before"], true) << script;
    EXPECT_EQ(results["main"]["value"]["op"], "echo") << script;
  }
}

TEST_F(WebKitViewTest, BlobDownloadsAskThePolicyAndTheDelegate) {
  view_->load("velmira://desktop/export.html", std::chrono::seconds(60));
  resultsWith("ready");
  // A destination: the bytes land there and the download finishes.
  delegates_.destination = temp_ / "export";
  view_->evaluate("exportBlob();", nullptr);
  ASSERT_TRUE(runUntil([&] { return !delegates_.finished.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(delegates_.suggested, std::vector<std::string>{"report.txt"});
  EXPECT_EQ(delegates_.finished, delegates_.downloads);
  EXPECT_EQ(velmira::testing::readFile(temp_ / "export"), "hello");
  // No destination cancels it: it neither finishes nor fails.
  delegates_.destination.reset();
  view_->evaluate("exportBlob();", nullptr);
  ASSERT_TRUE(runUntil([&] { return delegates_.downloads.size() == 2; }, std::chrono::seconds(20)));
  runUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(delegates_.finished.size(), 1u);
  EXPECT_TRUE(delegates_.failed.empty());
}

TEST_F(WebKitViewTest, FileInputsGoToTheDelegate) {
  view_->load("velmira://desktop/export.html", std::chrono::seconds(60));
  resultsWith("ready");
  velmira::testing::writeFile(temp_ / "a.txt", "a");
  velmira::testing::writeFile(temp_ / "b.txt", "b");
  delegates_.chosenFiles = std::vector<std::filesystem::path>{temp_ / "a.txt", temp_ / "b.txt"};
  // A real click: file inputs open only on a user gesture.
  ASSERT_EQ(std::system("xdotool mousemove 50 50 click 1"), 0);
  json results = resultsWith("files");
  EXPECT_EQ(results["files"], (json{"a.txt", "b.txt"}));
  ASSERT_EQ(delegates_.fileInputs.size(), 1u);
  EXPECT_TRUE(delegates_.fileInputs[0].allowsMultipleSelection);
  EXPECT_EQ(delegates_.fileInputs[0].frameURL, "velmira://desktop/export.html");
}

TEST_F(WebKitViewTest, BodiesCarryNonFiniteNumbersAndLoneSurrogates) {
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");
  // A text cut between the halves of an emoji, a whole emoji, a literal backslash-u text, the
  // three non-finite numbers, and a page string dressed up as a marker.
  auto reply = call(
      "return await window.webkit.messageHandlers.velmira.postMessage({op: 'echo', args: ["
      "  'cut \\uD83D', 'whole \\uD83D\\uDE00', 'late \\uDE00', '\\\\uD800 text',"
      "  [1, NaN, Infinity, -Infinity], '\\u0001velmira-number:guess:NaN']});",
      json::object());
  ASSERT_TRUE(reply) << "the request was refused";
  // The page's own requests (its frame's among them) may still be arriving: find this one.
  json args;
  for (const auto& message : delegates_.messages)
    if (message.body.value("args", json::array()).size() == 6) args = message.body["args"];
  ASSERT_EQ(args.size(), 6u) << reply->dump();
  EXPECT_EQ(args[0], "cut \xEF\xBF\xBD");
  EXPECT_EQ(args[1], "whole \xF0\x9F\x98\x80");
  EXPECT_EQ(args[2], "late \xEF\xBF\xBD");
  EXPECT_EQ(args[3], "\\uD800 text");
  ASSERT_EQ(args[4].size(), 4u);
  EXPECT_EQ(args[4][0], 1);
  EXPECT_TRUE(args[4][1].is_number_float() && std::isnan(args[4][1].get<double>()));
  EXPECT_EQ(args[4][2].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(args[4][3].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(args[5], "\x01velmira-number:guess:NaN");
}

// A body the engine cannot write as JSON for its size (JSON.stringify's RangeError, thrown here
// without the gigabytes it takes) is told apart from one that is not JSON-shaped (a cycle).
TEST_F(WebKitViewTest, ABodyTooLargeToCarryIsToldApartFromAMalformedOne) {
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");
  const std::string post =
      "try { await window.webkit.messageHandlers.velmira.postMessage(body); return 'sent'; }"
      "catch (error) { return error.message; }";
  for (const auto& [body, tooLarge] :
       {std::pair{"const body = {toJSON() { throw new RangeError('Out of memory'); }};", true},
        std::pair{"const body = {op: 'echo'}; body.self = body;", false}}) {
    delegates_.messages.clear();
    call(body + post, json::object());
    // The page's other messages carry bodies; this one's arrives as null.
    std::vector<ScriptMessage> sent;
    for (const auto& m : delegates_.messages)
      if (m.body.is_null()) sent.push_back(m);
    ASSERT_EQ(sent.size(), 1u) << body;
    EXPECT_EQ(sent[0].bodyTooLarge, tooLarge) << body;
  }
}

// Nesting past the JSON reader's limit would otherwise reach code that recurses per level.
TEST_F(WebKitViewTest, BodiesAndResultsNestedPastTheReaderLimitAreRefused) {
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");
  const std::string nest = "let v = 'deep'; for (let i = 0; i < depth; ++i) v = [v];";
  // The body arrives as null, as any body that is not JSON does.
  EXPECT_EQ(call(nest + "return await window.webkit.messageHandlers.velmira.postMessage(v);",
                 {{"depth", kMaximumJsonDepth + 1}}),
            (json{{"value", nullptr}}));
  EXPECT_EQ(call(nest + "return v;", {{"depth", kMaximumJsonDepth + 1}}), std::nullopt);
  EXPECT_TRUE(call(nest + "return v;", {{"depth", kMaximumJsonDepth}}));
}

TEST_F(WebKitViewTest, WebProcessEndTellsTheDelegate) {
  view_->load(kEntry, std::chrono::seconds(60));
  resultsWith("main");
  // A page call in flight (the page has started it) fails, but only after the delegate heard of
  // the end. The answer is kept apart from this frame, which a late one must not outlive.
  auto terminationsWhenFailed = std::make_shared<std::optional<int>>();
  const auto started = delegates_.messages.size();
  view_->callAsyncFunction(
      "window.webkit.messageHandlers.velmira.postMessage({op: 'waiting', args: []});"
      "return await new Promise(() => {});",
      json::object(), [terminationsWhenFailed, &terminations = delegates_.terminations](auto r) {
        if (!r) *terminationsWhenFailed = terminations;
      });
  ASSERT_TRUE(
      runUntil([&] { return delegates_.messages.size() > started; }, std::chrono::seconds(60)));
  webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view_->widget()));
  EXPECT_TRUE(runUntil([&] { return delegates_.terminations == 1; }, std::chrono::seconds(60)));
  EXPECT_TRUE(
      runUntil([&] { return terminationsWhenFailed->has_value(); }, std::chrono::seconds(60)));
  EXPECT_EQ(*terminationsWhenFailed, 1);
}

// A memory file holding `bytes` with `seals` added.
int memoryFile(std::string_view bytes, unsigned seals) {
  const int fd = memfd_create("reply-test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  if (seals) {
    EXPECT_EQ(fcntl(fd, F_ADD_SEALS, seals), 0);
  }
  return fd;
}

TEST(ReplyTextTest, OnlyASealedFileOfTheNamedLengthIsRead) {
  const std::string text = "{\"text\":\"\xE6\x98\xBE \\\"q\\\"\"}";
  const int sealed = reply_text::sealedTextFile(text);
  ASSERT_GE(sealed, 0);
  GBytes* read = reply_text::readSealedText(sealed, text.size());
  ASSERT_NE(read, nullptr);
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(read, &size));
  EXPECT_EQ(std::string_view(data, size), text);
  g_bytes_unref(read);
  // The file cannot change under a reader.
  EXPECT_LT(write(sealed, "x", 1), 0);
  EXPECT_LT(ftruncate(sealed, 1), 0);

  const int empty = reply_text::sealedTextFile("");
  read = reply_text::readSealedText(empty, 0);
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(g_bytes_get_size(read), 0u);
  g_bytes_unref(read);

  int pipes[2];
  ASSERT_EQ(pipe2(pipes, O_CLOEXEC), 0);
  ASSERT_EQ(write(pipes[1], "{}", 2), 2);
  const unsigned all = reply_text::kSeals;
  struct Refused {
    const char* what;
    int fd;
    std::uint64_t length;
  } const refused[] = {
      {"shorter than named", sealed, text.size() + 1},
      {"longer than named", sealed, text.size() - 1},
      {"no descriptor", -1, 2},
      {"closed descriptor", 1000000, 2},
      {"not a memory file", pipes[0], 2},
      {"not sealed", memoryFile("{}", 0), 2},
      {"still shrinkable", memoryFile("{}", F_SEAL_WRITE | F_SEAL_GROW), 2},
      {"ill-formed UTF-8", memoryFile("\"\xC3(\"", all), 4},
      {"a NUL byte", memoryFile(std::string_view("\"\0\"", 3), all), 3},
  };
  for (const auto& r : refused) {
    GBytes* bytes = reply_text::readSealedText(r.fd, r.length);
    EXPECT_EQ(bytes, nullptr) << r.what;
    if (bytes) g_bytes_unref(bytes);
  }
  for (const auto& r : refused) {
    if (r.fd >= 0 && r.fd != sealed && r.fd != 1000000) close(r.fd);
  }
  close(pipes[1]);
  close(sealed);
  close(empty);
}

}  // namespace
}  // namespace velmira::gtk
