/*
 * Tests archive URL building, the redirect rule and whole downloads against a loopback HTTPS
 * server that answers for the archive host and one other host. The URL tests call the static
 * archiveURL and mayFollow directly with tables of accepted and refused inputs. The download
 * fixture runs DesktopSkills on a GLib queue and sets the server's reply for each test. It pumps
 * the queue until the task ends, then checks the result, the error message and the requests the
 * server saw. A last test holds background jobs back so it can cancel while the archive is read
 * off the main thread.
 */
#include "store/desktop_skills.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/base64.h"
#include "common/desktop_error.h"
#include "common/glib_queue.h"
#include "testing/download/loopback_https_server.h"
#include "testing/forwarding_queue.h"
#include "testing/pump.h"
#include "testing/task_outcome.h"

namespace velmira {
namespace {

using nlohmann::json;
using testing::HttpsReply;
using testing::HttpsRequestSeen;
using testing::LoopbackHttpsServer;

// Mirrors kMaximumSkillArchiveBytes so the limit tests count bytes independently of the header.
constexpr std::uint64_t k64MiB = 64ull * 1024 * 1024;
const std::string kBase = "https://codeload.github.com/";

// Returns the DesktopError archiveURL throws, or nothing when it accepts the input; any other
// exception escapes and fails the test.
std::optional<DesktopError> urlError(const std::string& owner, const std::string& repo,
                                     const std::string& ref) {
  try {
    DesktopSkills::archiveURL(owner, repo, ref);
    return std::nullopt;
  } catch (const DesktopError& error) {
    return error;
  }
}

// Each refused row must fail with exactly the invalid-repository TypeMismatchError, not just any
// error.
TEST(SkillArchiveURL, NamesAndRefsWithinTheirLimits) {
  const std::string name100(100, 'a');
  const DesktopError invalid(ErrorName::TypeMismatchError, SkillMessage::InvalidRepository);
  struct Case {
    std::string owner, repo, ref;
    bool accepted;
  } cases[] = {
      {name100, "r", "main", true},
      {name100 + "a", "r", "main", false},
      {"o", name100, "main", true},
      {"o", name100 + "a", "main", false},
      {"A-z_0.9", "x.y", "main", true},
      {".", "r", "main", false},
      {"..", "r", "main", false},
      {"o", ".", "main", false},
      {"o", "..", "main", false},
      {"...", "r", "main", true},
      {"", "r", "main", false},
      {"o w", "r", "main", false},
      {"o/w", "r", "main", false},
      {"o", "r", std::string(512, 'x'), true},
      {"o", "r", std::string(513, 'x'), false},
      // 512 bytes in 256 two-byte characters; one more byte is too many.
      {"o", "r",
       [] {
         std::string s;
         for (int i = 0; i < 256; ++i) s += "é";
         return s;
       }(),
       true},
      {"o", "r",
       [] {
         std::string s = "x";
         for (int i = 0; i < 256; ++i) s += "é";
         return s;
       }(),
       false},
      {"o", "r", "", false},
      {"o", "r", "a\tb", false},
      {"o", "r",
       "a\x7f"
       "b",
       false},
      {"o", "r", "a\u200bb", false},  // a format character (Cf)
      {"o", "r",
       "a\xc2\x85"
       "b",
       false},  // NEL, a C1 control
      {"o", "r", "/main", false},
      {"o", "r", "main/", false},
      {"o", "r", "a//b", false},
      {"o", "r", "a/./b", false},
      {"o", "r", "a/../b", false},
      {"o", "r", ".", false},
      {"o", "r", "..", false},
      {"o", "r", "...", true},
      {"o", "r", "v1.2", true},
  };
  for (const auto& c : cases) {
    const auto error = urlError(c.owner, c.repo, c.ref);
    // The streamed owner, repo and ref identify which row failed.
    EXPECT_EQ(!error, c.accepted) << c.owner << " " << c.repo << " " << c.ref;
    if (error) {
      EXPECT_EQ(*error, invalid);
    }
  }
}

// Only the ref is encoded. Letters, digits and the listed punctuation pass, while '/' and
// everything else become uppercase %XX per byte, so the two CJK characters give six escapes.
TEST(SkillArchiveURL, TheRefIsPercentEncodedAsOnePathPiece) {
  struct Case {
    std::string ref, encoded;
  } cases[] = {
      {"main", "main"},
      {"feature/x", "feature%2Fx"},
      {"!$&'()*+,-.:=@_~", "!$&'()*+,-.:=@_~"},
      {"a b", "a%20b"},
      {"a;b?c#d%e", "a%3Bb%3Fc%23d%25e"},
      {"\"<>[]\\^`{|}", "%22%3C%3E%5B%5D%5C%5E%60%7B%7C%7D"},
      {"分支", "%E5%88%86%E6%94%AF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DesktopSkills::archiveURL("owner", "repo", c.ref),
              kBase + "owner/repo/zip/" + c.encoded);
  }
}

// Host comparison is exact and case-sensitive, so an uppercase host or a longer host that begins
// with the archive host is refused, as is plain http.
TEST(SkillArchiveURL, RedirectRule) {
  EXPECT_TRUE(GitHubArchiveDownload::mayFollow(kBase + "o/r/zip/refs/heads/main"));
  EXPECT_FALSE(GitHubArchiveDownload::mayFollow("http://codeload.github.com/o/r/zip/main"));
  EXPECT_FALSE(GitHubArchiveDownload::mayFollow("https://github.com/o/r"));
  EXPECT_FALSE(GitHubArchiveDownload::mayFollow("https://codeload.github.com.evil.test/o"));
  EXPECT_FALSE(GitHubArchiveDownload::mayFollow("https://CODELOAD.github.com/o"));
}

class DesktopSkillsDownloadTest : public ::testing::Test {
 protected:
  // The server answers for the archive host and a second host, so a refused redirect would have
  // somewhere to go; each test then sets its own reply.
  DesktopSkillsDownloadTest()
      : server_({std::string(kGitHubArchiveHost), "elsewhere.example.test"},
                [](const HttpsRequestSeen&) { return HttpsReply{}; }),
        client_(queue_, server_.clientOptions()),
        skills_(queue_, client_) {}

  using Outcome = testing::TaskOutcome<json>;

  std::shared_ptr<Outcome> begin(json request) {
    return testing::startTask(skills_.download(std::move(request)));
  }
  // Two minutes matches the download's total timeout, so a hung transfer fails the test rather
  // than blocking it.
  void wait(const Outcome& outcome) {
    EXPECT_TRUE(testing::pumpUntil(
        queue_, [&] { return outcome.done; }, std::chrono::seconds(120)))
        << "the download never ended";
  }
  // Every finished download must have cleared the busy state, whatever its outcome.
  Outcome run(json request = {{"owner", "octo"}, {"repo", "skills"}, {"ref", "main"}}) {
    auto outcome = begin(std::move(request));
    wait(*outcome);
    EXPECT_FALSE(skills_.isDownloading());
    return *outcome;
  }
  // The same reply is given to every request until replaced.
  void answer(HttpsReply reply) {
    server_.setHandler([reply](const HttpsRequestSeen&) { return reply; });
  }
  static DesktopError failure(std::string_view message) {
    return DesktopError(ErrorName::OperationError, message);
  }

  GLibQueue queue_;
  LoopbackHttpsServer server_;
  HttpsClient client_;
  DesktopSkills skills_;
};

// The ref "team/v1" must reach the server as a single encoded path piece.
TEST_F(DesktopSkillsDownloadTest, DeliversTheArchiveAsBase64) {
  answer({.body = std::string("PK\x03\x04", 4) + "rest of the archive"});
  auto outcome = run({{"owner", "octo"}, {"repo", "skills"}, {"ref", "team/v1"}});
  ASSERT_TRUE(outcome.value) << (outcome.error ? outcome.error->message() : "");
  EXPECT_EQ(*outcome.value,
            (json{{"base64", base64Encode(std::string("PK\x03\x04", 4) + "rest of the archive")}}));
  const auto seen = server_.requests().at(0);
  EXPECT_EQ(seen.target, "/octo/skills/zip/team%2Fv1");
  EXPECT_EQ(seen.host, kGitHubArchiveHost);
}

// All four fail in validation: not an object, a missing ref, a numeric ref, and a repo containing
// '/'; none reaches the server.
TEST_F(DesktopSkillsDownloadTest, RequestsThatAreNotThreeStrings) {
  const DesktopError invalid(ErrorName::TypeMismatchError, SkillMessage::InvalidRepository);
  for (const json& request : {json("octo/skills"), json{{"owner", "o"}, {"repo", "r"}},
                              json{{"owner", "o"}, {"repo", "r"}, {"ref", 3}},
                              json{{"owner", "o"}, {"repo", "r/x"}, {"ref", "main"}}}) {
    EXPECT_EQ(run(request).error, invalid) << request;
  }
  EXPECT_TRUE(server_.requests().empty());
}

// There are three targets: a relative redirect on the archive host, one to plain http and one to
// another host. The two refused redirects surface as Incomplete.
TEST_F(DesktopSkillsDownloadTest, RedirectsOnlyWithinTheArchiveHost) {
  server_.setHandler([](const HttpsRequestSeen& seen) {
    if (seen.target == "/octo/same/zip/main") {
      return HttpsReply{.status = 302, .headers = {{"Location", "/octo/same/zip/refs/main"}}};
    }
    if (seen.target == "/octo/plain/zip/main") {
      return HttpsReply{.status = 302,
                        .headers = {{"Location", "http://codeload.github.com/octo/x"}}};
    }
    if (seen.target == "/octo/other/zip/main") {
      return HttpsReply{.status = 301,
                        .headers = {{"Location", "https://elsewhere.example.test/octo/x"}}};
    }
    return HttpsReply{.body = std::string("PK\x03\x04", 4)};
  });
  EXPECT_TRUE(run({{"owner", "octo"}, {"repo", "same"}, {"ref", "main"}}).value);
  EXPECT_EQ(run({{"owner", "octo"}, {"repo", "plain"}, {"ref", "main"}}).error,
            failure(SkillMessage::Incomplete));
  EXPECT_EQ(run({{"owner", "octo"}, {"repo", "other"}, {"ref", "main"}}).error,
            failure(SkillMessage::Incomplete));
  // Neither refused target was ever asked for.
  for (const auto& seen : server_.requests()) EXPECT_EQ(seen.host, kGitHubArchiveHost);
  // The followed redirect costs two requests and each refused one a single request, four in all.
  EXPECT_EQ(server_.requests().size(), 4u);
}

// An empty body fails the size check before the signature check, hence TooLarge, and the HTML body
// holds the signature but not at its start. "announced over" sends 100 bytes with an announced
// length above the limit and must still be refused as too large.
TEST_F(DesktopSkillsDownloadTest, StatusSizeAndSignatureChecks) {
  struct Case {
    const char* name;
    HttpsReply reply;
    std::string_view message;
  } cases[] = {
      {"404", {.status = 404, .body = "Not Found"}, SkillMessage::NotFound},
      {"500", {.status = 500, .body = "oops"}, SkillMessage::Incomplete},
      {"empty", {.body = ""}, SkillMessage::TooLarge},
      {"not a zip", {.body = "<html>PK\x03\x04</html>"}, SkillMessage::NotAnArchive},
      {"one byte over", {.zipLikeBytes = k64MiB + 1}, SkillMessage::TooLarge},
      {"announced over",
       {.zipLikeBytes = 100, .announcedLength = k64MiB + 1},
       SkillMessage::TooLarge},
      {"reset", {.zipLikeBytes = 1 << 20, .end = HttpsReply::End::reset}, SkillMessage::Incomplete},
  };
  for (const auto& c : cases) {
    answer(c.reply);
    EXPECT_EQ(run().error, failure(c.message)) << c.name;
  }

  // A transfer that breaks off keeps libcurl's account of it beside the fixed text.
  answer({.zipLikeBytes = 1 << 20, .end = HttpsReply::End::reset});
  const auto reset = run().error;
  ASSERT_TRUE(reset);
  EXPECT_FALSE(reset->detail().empty());
  // The detail must say more than a repeat of the fixed message.
  EXPECT_NE(reset->detail(), reset->message());
}

// The limit is inclusive: exactly 64 MiB decodes back to that many bytes, starting with the
// signature.
TEST_F(DesktopSkillsDownloadTest, AnArchiveOfExactly64MiBIsDelivered) {
  answer({.zipLikeBytes = k64MiB});
  auto outcome = run();
  ASSERT_TRUE(outcome.value);
  const auto decoded = base64Decode((*outcome.value)["base64"].get<std::string>());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->size(), k64MiB);
  EXPECT_EQ(decoded->substr(0, 4), std::string("PK\x03\x04", 4));
}

// The stalled reply keeps the first download running until it is cancelled.
TEST_F(DesktopSkillsDownloadTest, OneAtATimeAndCancel) {
  answer({.zipLikeBytes = 1 << 20, .end = HttpsReply::End::stall});
  auto first = begin({{"owner", "octo"}, {"repo", "skills"}, {"ref", "main"}});
  EXPECT_TRUE(skills_.isDownloading());
  // (nothing reaches the main queue while the transfer stalls, so look without blocking)
  for (int i = 0; i < 60000 && server_.requests().empty(); ++i) {
    // Up to about 60 seconds of 1 ms sleeps; iterate(false) runs ready work without blocking.
    queue_.iterate(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_FALSE(server_.requests().empty()) << "the download never reached the server";

  // A second request fails at once and leaves the first running.
  auto second = begin({{"owner", "octo"}, {"repo", "other"}, {"ref", "main"}});
  wait(*second);
  EXPECT_EQ(second->error, DesktopError(ErrorName::InvalidStateError, SkillMessage::Busy));
  EXPECT_FALSE(first->done);
  EXPECT_TRUE(skills_.isDownloading());

  // Cancel ends the stalled transfer and the first call fails with Incomplete; the server saw only
  // the first request.
  skills_.cancel();
  wait(*first);
  EXPECT_EQ(first->error, failure(SkillMessage::Incomplete));
  EXPECT_FALSE(skills_.isDownloading());
  EXPECT_EQ(server_.requests().size(), 1u);
}

// Forwards to a GLib queue but keeps background jobs until the test runs them, so a test can
// act while the archive is being read and checked.
class HeldBackgroundQueue final : public testing::ForwardingQueue {
 public:
  using ForwardingQueue::ForwardingQueue;
  // Keeps each job instead of running it, so the transfer can finish while the read and signature
  // check wait.
  void background(Lane, std::function<void()> job) override { held.push_back(std::move(job)); }

  // Runs what is held, in order (on the calling thread, as the jobs touch no main-queue state).
  void release() {
    // Swapping the list out first means jobs added while these run wait for the next release.
    for (auto jobs = std::exchange(held, {}); auto& job : jobs) job();
  }
  std::vector<std::function<void()>> held;
};

// Runs once without and once with a cancel, so the uncancelled pass shows that the same steps
// would otherwise deliver the archive.
TEST(DesktopSkillsCancel, ACancelWhileTheArchiveIsReadOffTheMainThreadIsNotDelivered) {
  for (const bool cancelled : {false, true}) {
    GLibQueue queue;
    HeldBackgroundQueue held(queue);
    LoopbackHttpsServer server({std::string(kGitHubArchiveHost)}, [](const HttpsRequestSeen&) {
      return HttpsReply{.body = std::string("PK\x03\x04", 4) + "archive"};
    });
    HttpsClient client(queue, server.clientOptions());
    DesktopSkills skills(held, client);
    auto outcome =
        testing::startTask(skills.download({{"owner", "octo"}, {"repo", "s"}, {"ref", "main"}}));
    // The transfer is done once the read and check wait on the background lane.
    while (held.held.empty() && !outcome->done) queue.iterate(true);
    ASSERT_FALSE(outcome->done) << outcome->describe();
    // The transfer has answered but finish() has not run, so the session is still held and
    // cancel() sets the cancelled flag.
    if (cancelled) skills.cancel();
    // Releasing runs the read, which posts its reply to the GLib queue; iterating then delivers
    // it.
    while (!outcome->done) {
      held.release();
      queue.iterate(false);
    }
    if (cancelled) {
      // The bytes were read and checked but are dropped because of the cancel.
      EXPECT_EQ(outcome->error, DesktopError(ErrorName::OperationError, SkillMessage::Incomplete));
      EXPECT_FALSE(outcome->value);
    } else {
      ASSERT_TRUE(outcome->value) << outcome->describe();
      EXPECT_EQ(*outcome->value,
                (json{{"base64", base64Encode(std::string("PK\x03\x04", 4) + "archive")}}));
    }
    EXPECT_FALSE(skills.isDownloading());
  }
}

}  // namespace
}  // namespace velmira
