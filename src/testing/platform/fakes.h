// Test doubles of the platform interfaces: in-memory, scriptable, recording what was asked.
#pragma once

#include <deque>
#include <map>
#include <system_error>
#include <vector>

#include "platform/application.h"
#include "platform/bookmarks.h"
#include "platform/bundle_info.h"
#include "platform/mime_types.h"
#include "platform/open_panel.h"
#include "platform/platform.h"
#include "platform/save_panel.h"
#include "platform/screens.h"
#include "platform/status_bar.h"
#include "platform/user_defaults.h"
#include "platform/web_view.h"
#include "platform/window.h"
#include "platform/workspace.h"

namespace velmira::testing {

// Keeps an in-memory map of keys to JSON values. Reads never fail. set and remove check
// refuseWhenFailing first, so a refused change leaves `values` untouched.
class FakeUserDefaults final : public UserDefaults {
 public:
  std::optional<nlohmann::json> get(const std::string& key) const override {
    auto it = values.find(key);
    // A missing key gives nullopt, while a key stored with JSON null gives an engaged optional
    // holding null.
    if (it == values.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& key, const nlohmann::json& value) override {
    refuseWhenFailing(key);
    values[key] = value;
  }
  void remove(const std::string& key) override {
    refuseWhenFailing(key);
    values.erase(key);
  }
  std::map<std::string, nlohmann::json> values;
  // Every change of a key that begins with `failingPrefix` throws this errno, as a store on a
  // full or read-only disk does.
  std::optional<int> failure;
  std::string failingPrefix;

 private:
  // Throws before the map is touched. Both conditions must hold: `failure` set and the key
  // starting with `failingPrefix`.
  void refuseWhenFailing(const std::string& key) const {
    if (failure && key.starts_with(failingPrefix))
      throw std::system_error(*failure, std::generic_category(), "user defaults");
  }
};

// Answers with the fields the test fills in. string() looks keys up in the `info` JSON object.
class FakeBundleInfo final : public BundleInfo {
 public:
  std::filesystem::path folder() const override { return folderPath; }
  std::optional<std::filesystem::path> resources() const override { return resourcesPath; }
  std::optional<std::string> identifier() const override { return bundleIdentifier; }
  std::optional<std::string> string(const std::string& key) const override {
    auto it = info.find(key);
    // A key whose value is not a JSON string, such as a number or an object, gives nullopt just as
    // an absent key does.
    if (it == info.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  }
  std::filesystem::path folderPath;
  std::optional<std::filesystem::path> resourcesPath;
  std::optional<std::string> bundleIdentifier = "app.velmira.desktop";
  nlohmann::json info = nlohmann::json::object();
};

// Records each URL and folder before deciding the outcome, so refused requests still appear in
// openedURLs and openedFolders.
class FakeWorkspace final : public Workspace {
 public:
  HandlerLaunch openURL(const std::string& url) override {
    openedURLs.push_back(url);
    return launch();
  }
  HandlerLaunch openFolder(const std::filesystem::path& folder) override {
    openedFolders.push_back(folder);
    return launch();
  }
  HandlerLaunch launch() const {
    // With allowOpen false the launch keeps `started` at its default and carries kRefusal as its
    // reason.
    return allowOpen ? HandlerLaunch{.started = true} : HandlerLaunch{.reason = kRefusal};
  }
  static constexpr const char* kRefusal = "the fake handler refused";
  std::optional<std::filesystem::path> applicationPath(const std::string& id) const override {
    auto it = applications.find(id);
    if (it == applications.end()) return std::nullopt;
    return it->second;
  }
  // Keeps both callbacks so a test can fire `mounted` or `unmounted` itself. A later call replaces
  // both.
  void observeVolumes(std::function<void()> m, std::function<void()> u) override {
    mounted = std::move(m);
    unmounted = std::move(u);
  }
  bool allowOpen = true;
  std::vector<std::string> openedURLs;
  std::vector<std::filesystem::path> openedFolders;
  std::map<std::string, std::filesystem::path> applications;
  std::function<void()> mounted, unmounted;
};

// Looks the extension up exactly as given in `types`, with no case folding or dot handling.
class FakeMimeTypes final : public MimeTypes {
 public:
  std::optional<std::string> forExtension(const std::string& extension) const override {
    auto it = types.find(extension);
    if (it == types.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> types;
};

// Counts each request and keeps the state that the queries report, so tests can check both what
// was asked and what resulted.
class FakeApplication final : public Application {
 public:
  void terminate() override { ++terminations; }
  // Replies are appended in call order.
  void replyToTerminate(bool t) override { terminateReplies.push_back(t); }
  void exitAfterFailure() override { ++failures; }
  ActivationPolicy activationPolicy() const override { return policy; }
  // The request is counted even when refused. With allowPolicyChange false the policy stays as it
  // was and false is returned.
  bool setActivationPolicy(ActivationPolicy p) override {
    ++policyRequests;
    if (!allowPolicyChange) return false;
    policy = p;
    return true;
  }
  void activate() override {
    ++activations;
    active = true;
  }
  bool isActive() const override { return active; }
  bool isHidden() const override { return hidden; }
  // Hiding also clears `active`, and unhide does not restore it; only activate sets it again.
  void hide() override {
    ++hides;
    hidden = true;
    active = false;
  }
  void unhide() override {
    ++unhides;
    hidden = false;
  }
  void setMainMenu(std::shared_ptr<Menu> menu) override { mainMenu = std::move(menu); }
  void menusChanged() override { ++menuChanges; }

  int terminations = 0;
  int failures = 0;
  std::vector<bool> terminateReplies;
  int activations = 0;
  int hides = 0;
  int unhides = 0;
  int policyRequests = 0;
  int menuChanges = 0;
  bool allowPolicyChange = true;
  bool active = false;
  bool hidden = false;
  ActivationPolicy policy = ActivationPolicy::accessory;
  std::shared_ptr<Menu> mainMenu;
};

// Returns whatever the test stored. `main` may be empty whatever `list` holds.
class FakeScreens final : public Screens {
 public:
  std::vector<Screen> screens() const override { return list; }
  std::optional<Screen> mainScreen() const override { return main; }
  Point pointerLocation() const override { return pointer; }
  std::vector<Screen> list;
  std::optional<Screen> main;
  Point pointer;
};

// The frame starts as the spec's content rectangle. Each setFrame is counted and replaces it.
class FakeWindow final : public Window {
 public:
  explicit FakeWindow(WindowSpec s = {}, WindowDelegate* d = nullptr)
      : spec(std::move(s)), delegate(d), currentFrame(spec.contentRect) {}
  Rect frame() const override { return currentFrame; }
  void setFrame(const Rect& f) override {
    ++frameChanges;
    currentFrame = f;
  }
  std::optional<Screen> screen() const override { return onScreen; }
  bool isVisible() const override { return visible; }
  bool hasSheet() const override { return sheet; }
  void orderOut() override {
    ++orderOuts;
    visible = false;
  }
  void makeKeyAndOrderFront() override {
    ++fronts;
    visible = true;
  }
  void setIgnoresMouseEvents(bool ignore) override {
    ++mouseChanges;
    ignoresMouse = ignore;
  }
  // Stores the regions as given. Whether they are applied is reported separately from
  // appliesRegions, which only the test sets.
  void setPageRegions(const std::vector<Rect>& regions, bool takesAll) override {
    pageRegions = regions;
    takesAllClicks = takesAll;
  }
  bool appliesPageRegions() const override { return appliesRegions; }
  // pointerReads is mutable so that this const override can count reads.
  Point pointerLocation() const override {
    ++pointerReads;
    return pointer;
  }
  // Keeps a pointer to the view without owning it.
  void setContentView(WebView& view) override { content = &view; }

  WindowSpec spec;
  WindowDelegate* delegate;
  Rect currentFrame;
  std::optional<Screen> onScreen;
  bool visible = false;
  bool sheet = false;
  std::vector<Rect> pageRegions;
  bool takesAllClicks = true;
  bool ignoresMouse = false;
  bool appliesRegions = false;
  mutable int pointerReads = 0;
  Point pointer;
  WebView* content = nullptr;
  int frameChanges = 0, orderOuts = 0, fronts = 0, mouseChanges = 0;
};

// Records every script. Awaited calls wait in `pending` until the test answers them, unless
// `responder` answers at once.
class FakeWebView final : public WebView {
 public:
  // One awaited call, held in `pending` until answer() runs `done`.
  struct Call {
    std::string body;
    nlohmann::json arguments;
    std::function<void(PageCallResult)> done;
  };
  FakeWebView(WebViewConfiguration c = {}, WebViewDelegate* d = nullptr)
      : configuration(std::move(c)), delegate(d) {}
  void load(const std::string& url, std::chrono::nanoseconds timeout) override {
    loads.emplace_back(url, timeout);
  }
  // With completeEvaluations false, completions wait in pendingEvaluations until
  // finishEvaluations. A script without a completion is only recorded.
  void evaluate(const std::string& script, std::function<void()> completed) override {
    evaluated.push_back(script);
    if (completed) {
      if (completeEvaluations) {
        completed();
      } else {
        pendingEvaluations.push_back(std::move(completed));
      }
    }
  }
  // The body is recorded in `calls` whether the responder answers it at once, inside this call, or
  // it is queued.
  void callAsyncFunction(const std::string& body, nlohmann::json arguments,
                         std::function<void(PageCallResult)> done) override {
    calls.push_back(body);
    if (responder) {
      done(responder(body, arguments));
      return;
    }
    pending.push_back({body, std::move(arguments), std::move(done)});
  }
  // Answers the oldest pending call; none stands for a script failure.
  void answer(std::optional<nlohmann::json> result) {
    // `pending` must hold a call; front() on an empty deque is undefined.
    auto call = std::move(pending.front());
    pending.pop_front();
    call.done(std::move(result));
  }
  void finishEvaluations() {
    // The queue is moved out before running the jobs, so completions that start new evaluations
    // queue them for a later finishEvaluations and do not change the list being walked.
    auto jobs = std::move(pendingEvaluations);
    pendingEvaluations.clear();
    for (auto& job : jobs) job();
  }

  WebViewConfiguration configuration;
  WebViewDelegate* delegate;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> loads;
  std::vector<std::string> evaluated;
  std::vector<std::string> calls;
  std::deque<Call> pending;
  bool completeEvaluations = true;
  std::vector<std::function<void()>> pendingEvaluations;
  std::function<std::optional<nlohmann::json>(const std::string&, const nlohmann::json&)> responder;
};

// Stores every setting so tests can read back what the code configured.
class FakeStatusItem final : public StatusItem {
 public:
  bool hasButton() const override { return button; }
  void setAutosaveName(const std::string& name) override { autosaveName = name; }
  void setVisible(bool v) override { visible = v; }
  bool setImageFile(const std::filesystem::path& file, Size size, bool isTemplate) override {
    // Only an existing regular file is accepted. Otherwise false is returned and none of the image
    // fields change.
    if (!std::filesystem::is_regular_file(file)) return false;
    imageFile = file;
    imageSize = size;
    templateImage = isTemplate;
    return true;
  }
  // Leaves imageFile as it was, so a symbol and a file can both be recorded.
  void setSymbolImage(const std::string& name, const std::string& description, Size size,
                      bool isTemplate) override {
    symbol = name;
    symbolDescription = description;
    imageSize = size;
    templateImage = isTemplate;
  }
  void setToolTip(const std::string& text) override { toolTip = text; }
  void setAccessibility(const std::string& label, const std::string& identifier) override {
    accessibilityLabel = label;
    accessibilityIdentifier = identifier;
  }
  void setAction(std::function<void(StatusClick)> pressed) override { action = std::move(pressed); }
  void setMenuSource(std::function<std::shared_ptr<Menu>()> source) override {
    menuSource = std::move(source);
  }
  void setEnabled(bool e) override { enabled = e; }
  void popUpMenu(std::shared_ptr<Menu> menu) override { poppedUp.push_back(std::move(menu)); }

  bool button = true;
  std::string autosaveName;
  bool visible = false;
  std::filesystem::path imageFile;
  std::string symbol, symbolDescription;
  Size imageSize;
  bool templateImage = false;
  std::string toolTip, accessibilityLabel, accessibilityIdentifier;
  std::function<void(StatusClick)> action;
  std::function<std::shared_ptr<Menu>()> menuSource;
  bool enabled = true;
  std::vector<std::shared_ptr<Menu>> poppedUp;
};

class FakeStatusBar final : public StatusBar {
 public:
  std::shared_ptr<StatusItem> makeSquareItem() override {
    // When unavailable, gives nullptr and counts nothing.
    if (!available) return nullptr;
    auto item = std::make_shared<FakeStatusItem>();
    item->button = itemsHaveButtons;
    items.push_back(item);
    ++made;
    return item;
  }
  void removeItem(const std::shared_ptr<StatusItem>& item) override {
    ++removed;
    // Drops every entry equal to the pointer. `removed` counts each call, even one that matched
    // nothing.
    std::erase_if(items, [&](const auto& each) { return each == item; });
  }
  // The most recently made item still held, or null when none is.
  FakeStatusItem* current() const { return items.empty() ? nullptr : items.back().get(); }

  bool available = true;
  bool itemsHaveButtons = true;
  int made = 0, removed = 0;
  std::vector<std::shared_ptr<FakeStatusItem>> items;
};

// Alerts wait in `shown` until the test answers them.
class FakeAlerts final : public Alerts {
 public:
  // One open alert: what was shown, whether it was a sheet, and the callback that choose() runs.
  struct Shown {
    AlertSpec alert;
    bool sheet = false;
    std::function<void(int)> done;
  };
  void runModal(const AlertSpec& alert, std::function<void(int)> done) override {
    shown.push_back({alert, false, std::move(done)});
  }
  void beginSheet(Window&, const AlertSpec& alert, std::function<void(int)> done) override {
    shown.push_back({alert, true, std::move(done)});
  }
  // Answers the oldest alert still open with the button `index` (-1: closed otherwise).
  void choose(int index) {
    // `shown` must hold an alert. The alert is moved to `answered` before its callback runs, so an
    // alert opened by the callback queues behind any others still open.
    auto alert = std::move(shown.front());
    shown.pop_front();
    answered.push_back(alert.alert);
    alert.done(index);
  }
  std::deque<Shown> shown;
  std::vector<AlertSpec> answered;
};

// Records each panel shown; the test answers it with finish() (one item) or finishItems().
class FakeOpenPanel final : public OpenPanel {
 public:
  void beginSheetForItems(Window& window, const OpenPanelOptions& options,
                          std::function<void(std::optional<Items>)> done) override {
    // A second panel replaces the stored callback without running the first.
    shown.push_back(options);
    windows.push_back(&window);
    pending = std::move(done);
  }
  void finish(std::optional<std::filesystem::path> chosen) {
    // A path becomes a one-item Items; nullopt is passed through unchanged.
    finishItems(chosen ? std::optional<Items>(Items{std::move(*chosen)}) : std::nullopt);
  }
  void finishItems(std::optional<Items> chosen) {
    // The callback is taken and cleared before it runs. A callback that opens another panel
    // therefore keeps the new one, and a finish with no panel open does nothing.
    auto done = std::move(pending);
    pending = nullptr;
    if (done) done(std::move(chosen));
  }
  std::vector<OpenPanelOptions> shown;
  std::vector<Window*> windows;
  std::function<void(std::optional<Items>)> pending;
};

// Records each save panel shown; the test answers it with finish().
class FakeSavePanel final : public SavePanel {
 public:
  void begin(const SavePanelOptions& options,
             std::function<void(std::optional<std::filesystem::path>)> done) override {
    shown.push_back(options);
    // As with the open panel, a later begin replaces an unanswered callback.
    pending = std::move(done);
  }
  void finish(std::optional<std::filesystem::path> chosen) {
    auto done = std::move(pending);
    pending = nullptr;
    // Cleared before the call, so a second finish does nothing unless another panel has begun.
    if (done) done(std::move(chosen));
  }
  std::vector<SavePanelOptions> shown;
  std::function<void(std::optional<std::filesystem::path>)> pending;
};

// All doubles together. makeWindow/makeWebView keep a pointer to what they made.
class FakePlatform final : public Platform {
 public:
  Application& application() override { return app; }
  Screens& screens() override { return screenList; }
  StatusBar& statusBar() override { return bar; }
  Workspace& workspace() override { return space; }
  BundleInfo& bundle() override { return info; }
  UserDefaults& standardDefaults() override { return defaults; }
  MimeTypes& mimeTypes() override { return mime; }
  Alerts& alerts() override { return alertList; }
  OpenPanel& openPanel() override { return openPanels; }
  SavePanel& savePanel() override { return savePanels; }
  // `window` does not own the window. It refers to the last one made only while the caller keeps
  // the returned pointer.
  std::unique_ptr<Window> makeWindow(const WindowSpec& spec, WindowDelegate& delegate) override {
    auto made = std::make_unique<FakeWindow>(spec, &delegate);
    window = made.get();
    return made;
  }
  std::unique_ptr<WebView> makeWebView(const WebViewConfiguration& configuration,
                                       WebViewDelegate& delegate) override {
    // A broken web view answers nullptr and leaves `webView` as it was.
    if (brokenWebView) return nullptr;
    auto made = std::make_unique<FakeWebView>(configuration, &delegate);
    webView = made.get();
    return made;
  }

  FakeApplication app;
  FakeScreens screenList;
  FakeStatusBar bar;
  FakeWorkspace space;
  FakeBundleInfo info;
  FakeUserDefaults defaults;
  FakeMimeTypes mime;
  FakeAlerts alertList;
  FakeOpenPanel openPanels;
  FakeSavePanel savePanels;
  FakeWindow* window = nullptr;
  FakeWebView* webView = nullptr;
  bool brokenWebView = false;  // makeWebView answers none
};

}  // namespace velmira::testing
