// Arbitrary request URLs against the app-scheme handler: nothing outside the Web folder is ever
// answered, and nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/web_resources.h"
#include "testing/platform/fakes.h"
#include "testing/temp_dir.h"

namespace {

struct NoHistory final : velmira::HistorySource {
  std::string historyBytes(const std::string&, std::int64_t, std::int64_t) override { return "[]"; }
};

struct Harness {
  Harness() {
    std::filesystem::create_directories(dir / "Web/sub");
    velmira::testing::writeFile(dir / "Web/index.html", "page");
    velmira::testing::writeFile(dir / "secret", "secret");
    std::filesystem::create_symlink(dir / "secret", dir / "Web/out");
  }
  velmira::testing::TempDir dir;
  NoHistory history;
  velmira::testing::FakeMimeTypes mime;
  velmira::WebResources handler{dir / "Web", history, mime};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto* harness = new Harness();
  std::string path(reinterpret_cast<const char*>(data), size);
  for (const auto& url :
       {path, "velmira://desktop/" + path, "velmira://desktop/.history/" + path}) {
    auto response = harness->handler.start({url, "GET"});
    if (response && response->mimeType != "application/json" &&
        std::string(response->data, response->size) != "page") {
      std::abort();  // only the one file inside the folder may ever be served
    }
  }
  return 0;
}
