/*
 * Tests the app-scheme handler against a temporary bundle: a Web folder with files, links and a
 * subfolder, plus files beside and above it that must stay out of reach. Each test sends URLs
 * through `start` and checks either the response's type, encoding and body, or that no response
 * comes back at all. A recording history store shows which history routes were parsed far enough
 * to reach it and with what numbers. The platform MIME table is a fake that knows only "PNG" and
 * "txt", so any other type in a passing case comes from the handler's own table.
 */
#include "app/web_resources.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "common/desktop_error.h"
#include "common/unique_fd.h"
#include "testing/platform/fakes.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using testing::TempDir;
using testing::writeFile;

// Records every call and answers only the token "abc"; any other token throws NotFoundError, so a
// refusal can be traced to the store rather than to the route parser.
class RecordingHistory final : public HistorySource {
 public:
  std::string historyBytes(const std::string& token, std::int64_t offset,
                           std::int64_t count) override {
    asked.push_back({token, offset, count});
    if (token != "abc") throw DesktopError(ErrorName::NotFoundError);
    return "[1,2]";
  }
  struct Ask {
    std::string token;
    std::int64_t offset, count;
  };
  std::vector<Ask> asked;
};

// The fixture builds the bundle in its constructor, before any test body runs; `handler` is
// declared last because it takes the folder path and references to `history` and `mime`, and
// members are initialized in declaration order.
class WebResourcesTest : public ::testing::Test {
 protected:
  WebResourcesTest() {
    std::filesystem::create_directories(dir / "Bundle/Web/sub");
    writeFile(dir / "Bundle/Web/index.html", "<html></html>");
    writeFile(dir / "Bundle/Web/app.mjs", "export {}");
    writeFile(dir / "Bundle/Web/module.wasm", "\0asm");
    writeFile(dir / "Bundle/Web/style.css", "a{}");
    writeFile(dir / "Bundle/Web/logo.PNG", "png");
    writeFile(dir / "Bundle/Web/APP.JS", "js");
    writeFile(dir / "Bundle/Web/data.bin", "bin");
    writeFile(dir / "Bundle/Web/empty.txt", "");
    writeFile(dir / "Bundle/Web/a[1]|b.css", "b{}");
    writeFile(dir / "Bundle/Info.json", "{}");
    writeFile(dir / "secret.txt", "secret");
    // One link points outside Web/ and one points back inside it, so the tests can check that
    // confinement goes by where a link leads and not by the link's own location.
    std::filesystem::create_symlink(dir / "secret.txt", dir / "Bundle/Web/out.txt");
    std::filesystem::create_symlink(dir / "Bundle/Web/style.css", dir / "Bundle/Web/in.css");
    // Only these two extensions are known to the platform fake; "PNG" is uppercase so that
    // "logo.PNG" resolves and "APP.JS" does not.
    mime.types = {{"PNG", "image/png"}, {"txt", "text/plain"}};
  }

  std::optional<SchemeResponse> get(const std::string& url, const std::string& method = "GET") {
    return handler.start({url, method});
  }
  static std::string body(const SchemeResponse& r) { return std::string(r.data, r.size); }

  TempDir dir;
  RecordingHistory history;
  testing::FakeMimeTypes mime;
  WebResources handler{dir / "Bundle/Web", history, mime};
};

TEST_F(WebResourcesTest, ServesTheStartPageAsUtf8Html) {
  auto r = get("velmira://desktop/index.html");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->url, "velmira://desktop/index.html");
  EXPECT_EQ(r->mimeType, "text/html");
  EXPECT_EQ(r->textEncoding, "utf-8");
  EXPECT_EQ(body(*r), "<html></html>");
}

TEST_F(WebResourcesTest, MimeTableIsExactAndCaseSensitive) {
  struct Case {
    std::string path, type;
    std::optional<std::string> encoding;
  };
  // An empty expected type means no answer is expected; encoding is "utf-8" only for the text
  // types in this table.
  const Case cases[] = {
      {"app.mjs", "text/javascript", "utf-8"},
      {"module.wasm", "application/wasm", std::nullopt},
      {"style.css", "text/css", "utf-8"},
      {"logo.PNG", "image/png", std::nullopt},               // platform lookup
      {"APP.JS", "application/octet-stream", std::nullopt},  // not "js", unknown to the platform
      {"data.bin", "application/octet-stream", std::nullopt},
      {"empty.txt", "text/plain", "utf-8"},
      {"in.css", "text/css", "utf-8"},  // a link that stays inside
      {"sub/../style.css", "text/css", "utf-8"},
      {"my%2Ecss", "", std::nullopt},       // decoded to a missing "my.css"
      {"a[1]|b.css", "text/css", "utf-8"},  // as the web view leaves such a name unescaped
      {"a%5B1%5D%7Cb.css", "text/css", "utf-8"},
  };
  for (const auto& c : cases) {
    auto r = get("velmira://desktop/" + c.path);
    if (c.type.empty()) {
      EXPECT_FALSE(r) << c.path;
      continue;
    }
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->mimeType, c.type) << c.path;
    EXPECT_EQ(r->textEncoding, c.encoding) << c.path;
  }
  // A zero-byte file is still served, with an empty body rather than a refusal.
  EXPECT_EQ(body(*get("velmira://desktop/empty.txt")), "");
}

TEST_F(WebResourcesTest, RefusesEverythingOutsideTheWebFolderOrTheRoute) {
  const std::pair<std::string, std::string> refused[] = {
      {"velmira://other/index.html", "GET"},
      {"velmira:///index.html", "GET"},
      {"https://desktop/index.html", "GET"},
      {"Velmira://desktop/index.html", "GET"},
      {"velmira://desktop/index.html", "POST"},
      {"velmira://desktop/../Info.json", "GET"},
      {"velmira://desktop/%2E%2E/Info.json", "GET"},
      {"velmira://desktop//etc/passwd", "GET"},
      {"velmira://desktop/out.txt", "GET"},  // a link that leads out
      {"velmira://desktop/", "GET"},
      {"velmira://desktop", "GET"},
      {"velmira://desktop/sub", "GET"},  // a directory
      {"velmira://desktop/missing.js", "GET"},
      {"velmira://desktop/bad%zz", "GET"},
      {"velmira://desktop/index.html%00.css", "GET"},  // a NUL would cut the path short
      {"velmira://desktop/%00", "GET"},
  };
  // Each URL is refused: wrong host, scheme or scheme case, a non-GET method, escapes from the
  // folder (plain, percent-encoded or via a leading "//"), a directory, a missing file, bad
  // percent escapes, and an encoded NUL.
  for (const auto& [url, method] : refused) EXPECT_FALSE(get(url, method)) << url << " " << method;
  // A request with no URL at all is refused too.
  EXPECT_FALSE(handler.start({std::nullopt, "GET"}));
}

TEST_F(WebResourcesTest, AFifoInTheWebFolderIsRefusedWithoutWaiting) {
  const auto fifo = dir / "Bundle/Web/pipe.js";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The request runs on its own thread, so an open that blocks on the FIFO cannot hang the test
  // itself.
  auto answer = std::async(std::launch::async, [&] { return get("velmira://desktop/pipe.js"); });
  const bool prompt = answer.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  // Opening for writing without blocking lets a reader stuck in open return, so the async task can
  // finish and the future can be collected.
  if (!prompt) {
    // Release an open that blocked: a writer arriving lets it return.
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    answer.wait();
  }
  EXPECT_TRUE(prompt) << "the open waited for a writer";
  EXPECT_FALSE(answer.get());
}

TEST_F(WebResourcesTest, HistoryRouteParsesFourPiecesAndAsksTheStore) {
  auto r = get("velmira://desktop/.history/abc/0/100");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->mimeType, "application/json");
  EXPECT_EQ(r->textEncoding, std::nullopt);
  EXPECT_EQ(body(*r), "[1,2]");
  ASSERT_EQ(history.asked.size(), 1u);
  EXPECT_EQ(history.asked[0].token, "abc");
  EXPECT_EQ(history.asked[0].offset, 0);
  EXPECT_EQ(history.asked[0].count, 100);

  // Consecutive slashes leave empty pieces that are skipped, so this still parses as token, offset
  // and count.
  EXPECT_TRUE(get("velmira://desktop/.history//abc/0/100"));  // empty pieces are dropped
  EXPECT_TRUE(get("velmira://desktop/.history/abc/+7/-3"));   // signs parse; the store decides
  EXPECT_EQ(history.asked.back().offset, 7);
  EXPECT_EQ(history.asked.back().count, -3);

  history.asked.clear();
  // Each of these fails to parse: too few or too many pieces, a non-digit, an empty number,
  // exponent notation, a doubled sign, a value past 64 bits, and a leading space.
  for (const char* path : {"/.history/abc/0", "/.history/abc/x/100", "/.history/abc/0/100/5",
                           "/.history/abc//100", "/.history/abc/0/1e2", "/.history/abc/++1/1",
                           "/.history/abc/0/99999999999999999999", "/.history/abc/ 1/1"}) {
    EXPECT_FALSE(get(std::string("velmira://desktop") + path)) << path;
  }
  // None of the malformed routes reached the store, so parsing finishes before the store is asked.
  EXPECT_TRUE(history.asked.empty());
  // The store throws for "other", and the handler turns that into the same empty answer as a bad
  // route.
  EXPECT_FALSE(get("velmira://desktop/.history/other/0/1"));  // the store's refusal
  EXPECT_FALSE(get("velmira://desktop/.history/abc/0/100", "HEAD"));
}

// Answers stay inside Web/ by whole path components: a sibling folder whose name begins with
// "Web", as the bundle's WebExtensions/ does, is outside, whether reached by ".." or a link.
TEST_F(WebResourcesTest, ASiblingWhoseNameExtendsTheWebFolderIsOutside) {
  std::filesystem::create_directories(dir / "Bundle/WebExtensions");
  writeFile(dir / "Bundle/WebExtensions/extension.js", "sibling");
  writeFile(dir / "Bundle/Web2.js", "beside");
  std::filesystem::create_symlink(dir / "Bundle/WebExtensions/extension.js",
                                  dir / "Bundle/Web/linked.js");
  for (const char* url : {"velmira://desktop/../WebExtensions/extension.js",
                          "velmira://desktop/%2E%2E/WebExtensions/extension.js",
                          "velmira://desktop/sub/../../WebExtensions/extension.js",
                          "velmira://desktop/../Web2.js", "velmira://desktop/linked.js"}) {
    EXPECT_FALSE(get(url)) << url;
  }
  // A path that leaves by ".." and comes straight back into Web/ resolves inside, so it is served.
  ASSERT_TRUE(get("velmira://desktop/../Web/style.css"));
  EXPECT_EQ(body(*get("velmira://desktop/../Web/style.css")), "a{}");
}

}  // namespace
}  // namespace velmira
