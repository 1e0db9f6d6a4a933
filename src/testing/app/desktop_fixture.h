// A Desktop on the platform doubles and component doubles, with a bundle in a temporary folder
// and the manual queue, for the shell's tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "app/desktop.h"
#include "common/manual_queue.h"
#include "testing/component_doubles.h"
#include "testing/platform/fakes.h"
#include "testing/temp_dir.h"

namespace velmira {

// Returns references to the desktop's own flags and counter, so a test can read or set them in
// place.
struct DesktopTestAccess {
  static bool& quitting(Desktop& d) { return d.quitting_; }
  static bool& uploadPanelOpen(Desktop& d) { return d.uploadPanelOpen_; }
  static std::int64_t& activeAgentCalls(Desktop& d) { return d.activeAgentCalls_; }
};

namespace testing {

// Two screens side by side: the right one starts at x 1440, where the main one's 1440 width ends.
// Each screen's second rectangle is shorter than its first (875 of 900, 780 of 800).
inline const Screen kMainScreen{{0, 0, 1440, 900}, {0, 0, 1440, 875}};
inline const Screen kRightScreen{{1440, 100, 1280, 800}, {1440, 100, 1280, 780}};

class DesktopTest : public ::testing::Test {
 protected:
  struct Reply {
    bool done = false;
    std::optional<nlohmann::json> value;
    std::optional<std::string> error;
  };

  // Lays out the bundle files the desktop reads, the temporary folder, both screens and a pointer
  // at (100, 100) on the main screen, then builds the desktop. Launching is left to launch(), so a
  // test can change the doubles first.
  DesktopTest() {
    std::filesystem::create_directories(resources / "Web");
    writeFile(resources / "bridge.js", "/* bridge */");
    writeFile(resources / "Web/index.html", "<html></html>");
    writeFile(resources / "Web/velmira-mark-monochrome.svg", "<svg/>");
    std::filesystem::create_directories(dir / "tmp");
    platform.info.resourcesPath = resources;
    platform.screenList.list = {kMainScreen, kRightScreen};
    platform.screenList.main = kMainScreen;
    platform.screenList.pointer = {100, 100};
    desktop = makeDesktop();
  }

  ~DesktopTest() override {
    // Let every held call and page script finish, so no task outlives the test.
    queue.runUntilIdle();
  }

  // Keeps a raw pointer to each double before its ownership moves into the desktop. The companion
  // and agent pointers stay null until the desktop calls their factories. A second call replaces
  // every pointer with the new desktop's doubles.
  std::unique_ptr<Desktop> makeDesktop() {
    DesktopParts parts;
    auto f = std::make_unique<FakeFiles>();
    auto s = std::make_unique<FakeSkills>();
    auto u = std::make_unique<FakeUpdates>();
    auto p = std::make_unique<FakeProjects>();
    auto a = std::make_unique<FakeAntigravity>();
    files = f.get();
    skills = s.get();
    updates = u.get();
    projects = p.get();
    antigravityWork = a.get();
    parts.files = std::move(f);
    parts.skills = std::move(s);
    parts.appUpdates = std::move(u);
    parts.projects = std::move(p);
    parts.antigravityProjects = std::move(a);
    parts.makeAI = [this](const std::filesystem::path&) {
      auto made = std::make_unique<FakeCompanion>();
      companion = made.get();
      return made;
    };
    // The `antigravity` flag picks which of the two pointers records the new agent.
    parts.makeAgent = [this](const std::filesystem::path&, bool antigravity) {
      auto made = std::make_unique<FakeAgent>();
      (antigravity ? antigravityAgent : controlAgent) = made.get();
      return made;
    };
    parts.temporaryFolder = [this] { return dir / "tmp"; };
    return std::make_unique<Desktop>(platform, queue, std::move(parts));
  }

  // ASSERT_NE returns only from this helper on failure, so a test that goes on would use a null
  // web or window.
  void launch() {
    desktop->applicationDidFinishLaunching();
    web = platform.webView;
    window = platform.window;
    ASSERT_NE(web, nullptr);
    ASSERT_NE(window, nullptr);
    window->onScreen = kMainScreen;
    // Asking for the AI makes the desktop call makeAI, which fills `companion`.
    desktop->ai();  // the companion double exists from here on
  }

  // Builds a message as from the main frame of the launched web view at kEntryURL. `web` is null
  // before launch().
  ScriptMessage trusted(nlohmann::json body) const {
    ScriptMessage message;
    message.webView = web;
    message.mainFrame = true;
    message.frameURL = std::string(kEntryURL);
    message.body = std::move(body);
    return message;
  }

  // Posts a message without running the queue.
  std::shared_ptr<Reply> post(const ScriptMessage& message) {
    // The reply is shared because the desktop may answer after post returns, once the queue runs.
    // A second answer fails the test.
    auto reply = std::make_shared<Reply>();
    desktop->didReceive(
        message, [reply](std::optional<nlohmann::json> value, std::optional<std::string> error) {
          EXPECT_FALSE(reply->done) << "answered twice";
          reply->done = true;
          reply->value = std::move(value);
          reply->error = std::move(error);
        });
    return reply;
  }
  std::shared_ptr<Reply> post(const std::string& op, nlohmann::json args) {
    return post(trusted({{"op", op}, {"args", std::move(args)}}));
  }

  // Sends one trusted request and answers its reply record.
  nlohmann::json call(const std::string& op, nlohmann::json args = nlohmann::json::array()) {
    // Running the queue until idle lets asynchronous work answer. When no value came, an empty
    // json stands in.
    auto reply = post(op, std::move(args));
    queue.runUntilIdle();
    EXPECT_TRUE(reply->done) << op;
    EXPECT_FALSE(reply->error) << op << ": " << reply->error.value_or("");
    return reply->value.value_or(nlohmann::json());
  }
  // The "value" of a successful reply.
  nlohmann::json value(const std::string& op, nlohmann::json args = nlohmann::json::array()) {
    auto record = call(op, std::move(args));
    EXPECT_TRUE(record.contains("value")) << op << " " << record.dump();
    return record.value("value", nlohmann::json());
  }
  // Runs the dispatcher directly (past the bridge's quit filter); answers the reply record.
  nlohmann::json performNow(const std::string& op, nlohmann::json args) {
    // Index 1 of the outcome holds the json result and index 0 the exception. Each is turned into
    // a reply record, as the bridge's replies are.
    auto record = std::make_shared<std::optional<nlohmann::json>>();
    spawn<nlohmann::json>(desktop->perform(op, std::move(args)),
                          [record](std::variant<std::exception_ptr, nlohmann::json> outcome) {
                            *record = outcome.index() == 1
                                          ? replyValue(std::get<1>(outcome))
                                          : replyFromException(std::get<0>(outcome));
                          });
    queue.runUntilIdle();
    EXPECT_TRUE(record->has_value()) << op;
    return record->value_or(nlohmann::json());
  }
  // The record an error reply carries: the error's name and its message.
  static nlohmann::json errorRecord(std::string_view name,
                                    std::string_view message = ShellMessage::Default) {
    return {{"error", name}, {"message", message}};
  }

  bool& quitting() { return DesktopTestAccess::quitting(*desktop); }

  TempDir dir;
  // Declared after `dir`, so the temporary folder exists first. Likewise `queue` and `platform`
  // come before `desktop`, which is therefore destroyed before them.
  std::filesystem::path resources = dir / "Velmira.app/Contents/Resources";
  ManualQueue queue;
  FakePlatform platform;
  // These doubles are owned by `desktop` and last only as long as it does.
  FakeFiles* files = nullptr;
  FakeSkills* skills = nullptr;
  FakeUpdates* updates = nullptr;
  FakeProjects* projects = nullptr;
  FakeAntigravity* antigravityWork = nullptr;
  FakeCompanion* companion = nullptr;
  FakeAgent* controlAgent = nullptr;
  FakeAgent* antigravityAgent = nullptr;
  FakeWebView* web = nullptr;
  FakeWindow* window = nullptr;
  std::unique_ptr<Desktop> desktop;
};

}  // namespace testing
}  // namespace velmira
