// Feeds arbitrary messages through the page bridge and the dispatcher, on the platform and
// component doubles: the sender as well as the body, since refusing any sender but the start
// page in the application's own web view is the bridge's security rule.
//
// An input is one flags byte, the frame's URL up to the first newline, then the message body
// (JSON). The flags' low four bits make the sender wrong: 1 another web view, 2 a sub-frame,
// 4 a frame without a URL (the URL line is then ignored), 8 no web view at all. ASCII digits
// spell them: "0velmira://desktop/index.html\n{...}" is the start page itself.
//
// Every message is answered exactly once: a wrong sender or a malformed body at once with
// "Untrusted request." and no effect; anything else from the start page by its reply record,
// after the main queue ran (or at once with "Closing." during a quit).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/desktop_error.h"
#include "common/json.h"
#include "testing/app/desktop_fixture.h"

namespace velmira {
namespace {

struct Harness : testing::DesktopTest {
  using DesktopTest::desktop;
  using DesktopTest::post;
  using DesktopTest::queue;
  using DesktopTest::trusted;
  Harness() {
    launch();
    // The page answers every call at once, so no request waits on it.
    web->responder = [](const std::string&, const nlohmann::json&) {
      return std::optional<nlohmann::json>(nlohmann::json::object());
    };
    platform.space.applications["com.google.antigravity"] = "/usr/share/applications/a.desktop";
  }
  void TestBody() override {}
  testing::FakeWebView otherView;
};

enum SenderFlag : std::uint8_t {
  kOtherView = 1,
  kSubFrame = 2,
  kNoFrameURL = 4,
  kNoView = 8,
};

bool wellFormed(const nlohmann::json& body) {
  return body.is_object() && body.contains("op") && body["op"].is_string() &&
         body.contains("args") && body["args"].is_array();
}

}  // namespace
}  // namespace velmira

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmira;
  static auto* harness = new Harness();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const auto flags = static_cast<std::uint8_t>(input.front()) & 0x0f;
  input.remove_prefix(1);
  const auto newline = input.find('\n');
  if (newline == std::string_view::npos) return 0;
  const std::string url(input.substr(0, newline));
  // As the web view hands it over: a body its JSON reader refuses arrives as null.
  auto body = parseJson(input.substr(newline + 1)).value_or(nullptr);

  const bool fromStartPage = flags == 0 && url == kEntryURL;
  const bool accepted = fromStartPage && wellFormed(body);
  ScriptMessage message = harness->trusted(std::move(body));
  if (flags & kOtherView) message.webView = &harness->otherView;
  if (flags & kNoView) message.webView = nullptr;
  if (flags & kSubFrame) message.mainFrame = false;
  if (flags & kNoFrameURL) {
    message.frameURL.reset();
  } else {
    message.frameURL = url;
  }

  harness->queue.runUntilIdle();
  const auto timers = harness->queue.pendingTimers();
  auto reply = harness->post(message);
  if (!accepted) {
    // Refused at once, and nothing was started for it.
    if (!reply->done || reply->value || reply->error != ShellMessage::UntrustedRequest)
      std::abort();
    if (harness->queue.runUntilIdle() != 0 || harness->queue.pendingTimers() != timers)
      std::abort();
    return 0;
  }
  if (reply->done) {
    // Only a quit under way answers an accepted message before its task has run.
    if (!DesktopTestAccess::quitting(*harness->desktop) || reply->value ||
        reply->error != ShellMessage::Closing) {
      std::abort();
    }
    return 0;
  }
  harness->queue.runUntilIdle();
  harness->queue.advance(std::chrono::seconds(1));
  if (!reply->done || reply->error || !reply->value) std::abort();
  if (!reply->value->contains("value") && !reply->value->contains("error")) std::abort();
  return 0;
}
