// Feeds arbitrary message bodies through the page bridge and the dispatcher, on the platform and
// component doubles: every message must be answered exactly once, whatever its shape.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/testing/desktop_fixture.h"
#include "common/json.h"

namespace velmira {
namespace {

struct Harness : testing::DesktopTest {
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
};

}  // namespace
}  // namespace velmira

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* harness = new velmira::Harness();
  auto body = velmira::parseJson(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!body) return 0;
  auto reply = harness->post(harness->trusted(std::move(*body)));
  harness->queue.runUntilIdle();
  harness->queue.advance(std::chrono::seconds(1));
  if (!reply->done) std::abort();
  if (reply->value && !reply->value->contains("value") && !reply->value->contains("error")) {
    std::abort();
  }
  return 0;
}
