#include "download/https_client.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/glib_queue.h"
#include "testing/as_user.h"
#include "testing/download/loopback_https_server.h"
#include "testing/prerequisites.h"
#include "testing/pump.h"

namespace velmira {
namespace {

using testing::HttpsReply;
using testing::HttpsRequestSeen;
using testing::LoopbackHttpsServer;

constexpr const char* kHost = "files.example.test";
constexpr const char* kOtherHost = "elsewhere.example.test";

std::string readAll(const UniqueFd& fd, std::uint64_t size) {
  std::string bytes(size, '\0');
  EXPECT_EQ(::pread(fd.get(), bytes.data(), size, 0), static_cast<ssize_t>(size));
  return bytes;
}

// Drives `queue` until `result` is in. A transfer that never ends fails the test and is
// cancelled, so a fault cannot hold the run.
DownloadResult awaitResult(GLibQueue& queue, std::optional<DownloadResult>& result,
                           HttpsTransfer& transfer) {
  const auto arrived = [&] { return result.has_value(); };
  if (!testing::pumpUntil(queue, arrived, std::chrono::seconds(120))) {
    ADD_FAILURE() << "no result within 120 s";
    transfer.cancel();
    if (!testing::pumpUntil(queue, arrived, std::chrono::seconds(10)))
      return DownloadError(DownloadFailure::cancelled, "no result after the cancel either");
  }
  return std::move(*result);
}

class HttpsClientTest : public ::testing::Test {
 protected:
  HttpsClientTest()
      : server_({kHost, kOtherHost}, [](const HttpsRequestSeen&) { return HttpsReply{}; }) {}

  DownloadResult fetch(DownloadRequest request, HttpsClientOptions options,
                       std::shared_ptr<HttpsTransfer>* handle = nullptr) {
    HttpsClient client(queue_, std::move(options));
    std::optional<DownloadResult> result;
    auto transfer =
        client.start(std::move(request), [&](DownloadResult r) { result = std::move(r); });
    if (handle) *handle = transfer;
    return awaitResult(queue_, result, *transfer);
  }
  DownloadResult fetch(DownloadRequest request) {
    return fetch(std::move(request), server_.clientOptions());
  }

  static DownloadRequest request(const std::string& path, std::uint64_t maximum = 1 << 20) {
    DownloadRequest r;
    r.url = std::string("https://") + kHost + path;
    r.maximumBytes = maximum;
    return r;
  }
  void answer(HttpsReply reply) {
    server_.setHandler([reply](const HttpsRequestSeen&) { return reply; });
  }

  GLibQueue queue_;
  LoopbackHttpsServer server_;
};

// What a result that should have been a response says instead.
std::string failureText(const DownloadResult& result) {
  const auto* error = std::get_if<DownloadError>(&result);
  return error ? std::string("failed: ") + error->what() : "";
}

DownloadFailure failureOf(const DownloadResult& result) {
  EXPECT_TRUE(std::holds_alternative<DownloadError>(result));
  return std::get<DownloadError>(result).failure();
}

std::string detailOf(const DownloadResult& result) {
  EXPECT_TRUE(std::holds_alternative<DownloadError>(result));
  return std::get<DownloadError>(result).what();
}

TEST_F(HttpsClientTest, DeliversTheBodyInAnAnonymousPrivateFile) {
  answer({.status = 200, .body = "hello archive"});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  auto r = request("/a/b");
  r.progress = [&](std::uint64_t written, std::uint64_t expected) {
    progress.emplace_back(written, expected);
  };
  auto result = fetch(std::move(r));
  ASSERT_TRUE(std::holds_alternative<DownloadResponse>(result)) << failureText(result);
  auto& response = std::get<DownloadResponse>(result);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.url, std::string("https://") + kHost + "/a/b");
  EXPECT_EQ(readAll(response.body, response.size), "hello archive");
  struct stat st {};
  ASSERT_EQ(::fstat(response.body.get(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_nlink, 0u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, 13u);
  EXPECT_EQ(server_.requests().at(0).host, kHost);
}

TEST_F(HttpsClientTest, CertificateChecksStayOn) {
  // Without the test authority the server's certificate is not trusted.
  auto options = server_.clientOptions();
  options.certificateAuthorities.reset();
  const auto untrusted = fetch(request("/"), options);
  EXPECT_EQ(failureOf(untrusted), DownloadFailure::transport);
  // The detail is libcurl's account of this failure, not the code's text shared by all of them.
  EXPECT_NE(detailOf(untrusted).find("certificate problem"), std::string::npos)
      << detailOf(untrusted);

  // A name the certificate does not cover is refused even when the authority is trusted.
  options = server_.clientOptions();
  options.connectTo.push_back("unlisted.example.test:443:127.0.0.1:" +
                              std::to_string(server_.port()));
  auto r = request("/");
  r.url = "https://unlisted.example.test/";
  const auto otherName = fetch(r, options);
  EXPECT_EQ(failureOf(otherName), DownloadFailure::transport);
  EXPECT_NE(detailOf(otherName).find("unlisted.example.test"), std::string::npos)
      << detailOf(otherName);

  // Plain HTTP is never spoken.
  r.url = std::string("http://") + kHost + "/";
  EXPECT_EQ(failureOf(fetch(r)), DownloadFailure::transport);
}

TEST_F(HttpsClientTest, RedirectsAreDecidedHopByHop) {
  server_.setHandler([](const HttpsRequestSeen& seen) {
    if (seen.target == "/start") {
      return HttpsReply{.status = 302, .headers = {{"Location", "/next"}}, .body = "moved"};
    }
    if (seen.target == "/next") {
      return HttpsReply{.status = 301,
                        .headers = {{"Location", std::string("https://") + kOtherHost + "/far"}}};
    }
    if (seen.target == "/plain") {
      return HttpsReply{.status = 307,
                        .headers = {{"Location", std::string("http://") + kHost + "/next"}}};
    }
    return HttpsReply{.status = 200, .body = "arrived"};
  });
  std::vector<std::string> asked;
  auto r = request("/start");
  r.followRedirect = [&asked](const std::string& next) {
    asked.push_back(next);
    return next.starts_with(std::string("https://") + kHost + "/");
  };
  auto result = fetch(r);
  ASSERT_TRUE(std::holds_alternative<DownloadResponse>(result)) << failureText(result);
  auto& response = std::get<DownloadResponse>(result);
  // The refused hop ends the transfer with the redirect response itself.
  EXPECT_EQ(response.status, 301);
  EXPECT_EQ(response.url, std::string("https://") + kHost + "/next");
  EXPECT_EQ(asked, (std::vector<std::string>{std::string("https://") + kHost + "/next",
                                             std::string("https://") + kOtherHost + "/far"}));

  // A rule that says yes to anything still never leaves HTTPS.
  r = request("/plain");
  r.followRedirect = [](const std::string&) { return true; };
  result = fetch(r);
  ASSERT_TRUE(std::holds_alternative<DownloadResponse>(result)) << failureText(result);
  EXPECT_EQ(std::get<DownloadResponse>(result).status, 307);

  // Without a rule nothing is followed.
  result = fetch(request("/start"));
  ASSERT_TRUE(std::holds_alternative<DownloadResponse>(result)) << failureText(result);
  EXPECT_EQ(std::get<DownloadResponse>(result).status, 302);
}

TEST_F(HttpsClientTest, ARedirectLoopEndsAtTheHopLimit) {
  answer({.status = 302, .headers = {{"Location", "/loop"}}});
  auto r = request("/loop");
  r.followRedirect = [](const std::string&) { return true; };
  r.totalTimeout = std::chrono::seconds(5);
  const auto result = fetch(r);
  EXPECT_EQ(failureOf(result), DownloadFailure::transport);
  EXPECT_EQ(server_.requests().size(), 10u);
}

TEST_F(HttpsClientTest, TheByteBoundHoldsWhileDataArrives) {
  constexpr std::uint64_t kBound = 3 * 1024 * 1024;
  answer({.zipLikeBytes = kBound});
  auto result = fetch(request("/", kBound));
  ASSERT_TRUE(std::holds_alternative<DownloadResponse>(result)) << failureText(result);
  EXPECT_EQ(std::get<DownloadResponse>(result).size, kBound);

  answer({.zipLikeBytes = kBound + 1});
  EXPECT_EQ(failureOf(fetch(request("/", kBound))), DownloadFailure::tooLarge);

  // Unannounced, the bound stops the body as it arrives.
  answer({.zipLikeBytes = kBound + 1, .closeDelimited = true});
  EXPECT_EQ(failureOf(fetch(request("/", kBound))), DownloadFailure::tooLarge);
  answer({.zipLikeBytes = kBound, .closeDelimited = true});
  const auto bounded = fetch(request("/", kBound));
  EXPECT_TRUE(std::holds_alternative<DownloadResponse>(bounded)) << failureText(bounded);

  // An announced length above the bound is refused before the body comes.
  answer({.zipLikeBytes = 10, .announcedLength = kBound + 1});
  EXPECT_EQ(failureOf(fetch(request("/", kBound))), DownloadFailure::tooLarge);
}

TEST_F(HttpsClientTest, ResetAndTimeOutAreFailures) {
  answer({.zipLikeBytes = 1 << 20, .end = HttpsReply::End::reset});
  EXPECT_EQ(failureOf(fetch(request("/"))), DownloadFailure::transport);

  // Headers, then nothing: the stall limit ends it.
  answer({.zipLikeBytes = 1, .end = HttpsReply::End::stall});
  auto r = request("/");
  r.requestTimeout = std::chrono::seconds(1);
  EXPECT_EQ(failureOf(fetch(r)), DownloadFailure::timedOut);

  // The client's own stall limit holds for requests that allow a longer one: it ends the
  // transfer well before the request's limit would.
  auto options = server_.clientOptions();
  options.lowSpeedTime = std::chrono::seconds(1);
  r.requestTimeout = std::chrono::seconds(40);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf(fetch(r, options)), DownloadFailure::timedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
}

TEST_F(HttpsClientTest, CancelEndsAStalledTransfer) {
  answer({.zipLikeBytes = 1 << 20, .end = HttpsReply::End::stall});
  HttpsClient client(queue_, server_.clientOptions());
  std::optional<DownloadResult> result;
  std::shared_ptr<HttpsTransfer> transfer;
  auto r = request("/");
  // Cancel once the first bytes are in, so the transfer is surely under way.
  r.progress = [&](std::uint64_t written, std::uint64_t) {
    if (written > 0) transfer->cancel();
  };
  transfer = client.start(std::move(r), [&](DownloadResult done) { result = std::move(done); });
  EXPECT_EQ(failureOf(awaitResult(queue_, result, *transfer)), DownloadFailure::cancelled);
}

TEST_F(HttpsClientTest, ADetachedTransferDeliversNothing) {
  answer({.zipLikeBytes = 1 << 20, .end = HttpsReply::End::stall});
  bool delivered = false;
  {
    HttpsClient client(queue_, server_.clientOptions());
    auto transfer = client.start(request("/"), [&](DownloadResult) { delivered = true; });
    transfer->detach();
    // The client's end cancels the stalled transfer and waits for its thread.
  }
  while (queue_.iterate(false)) {
  }
  EXPECT_FALSE(delivered);
}

// Without a folder of its own a client writes into the user's temporary folder: a user whose
// home cannot hold one (nobody's, which does not exist) gets a file failure that says why.
// Without the fixture: the fork to another user needs a process of one thread.
TEST(HttpsClientWithoutAHome, TheFailureSaysWhyTheBodyHasNoFolder) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to act as a user without a home)");
  const passwd* nobody = ::getpwuid(testing::kNobody);
  VELMIRA_NEED(nobody && !std::filesystem::exists(nobody->pw_dir), "a user whose home is none");
  const std::string home = nobody->pw_dir;
  const int status = testing::runAsUser([&] {
    GLibQueue queue;
    HttpsClient client(queue, {});
    std::optional<DownloadResult> result;
    DownloadRequest r;
    r.url = std::string("https://") + kHost + "/";
    r.maximumBytes = 1;
    auto transfer =
        client.start(std::move(r), [&](DownloadResult done) { result = std::move(done); });
    if (!testing::pumpUntil(
            queue, [&] { return result.has_value(); }, std::chrono::seconds(60)))
      return 2;
    const auto* error = std::get_if<DownloadError>(&*result);
    if (!error) return 3;
    std::fprintf(stderr, "%s\n", error->what());
    const bool saysWhy = std::string(error->what()).find(home) != std::string::npos;
    return error->failure() == DownloadFailure::file && saysWhy ? 0 : 4;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace velmira
