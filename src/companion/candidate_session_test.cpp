/*
 * Tests that drive a CandidateSession directly through receive(), with a scripted engine double
 * and a ManualQueue standing in for the main loop. Each request is one compact JSON line. After
 * each chunk the queue runs until idle, so any reply has already been appended to the "out" file.
 * The tests read replies back from that file by offset, read lifecycle records from native.jsonl,
 * and read the final cleanup result from cleanup.json in the session root. Timed behaviour, such
 * as a delayed sign-out or the 45-second logout limit, is driven by advancing the queue's clock
 * rather than by sleeping.
 */
#include "companion/candidate_session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <sstream>

#include "common/json.h"
#include "common/manual_queue.h"
#include "common/unique_fd.h"
#include "companion/candidate_lifecycle.h"
#include "testing/companion/scripted_companion_engine.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

using json = nlohmann::json;
using testing::ScriptedCompanionEngine;
using testing::TempDir;

// Request ids are random UUID strings, since the first test shows that an id such as "1234" gets
// no reply at all.
std::string freshId() { return Uuid::random().string(); }

// The default id is evaluated on every call, so each request gets a new id unless one is passed
// in. A null payload leaves the "payload" key out entirely rather than sending null.
std::string line(const std::string& action, const json& payload = nullptr,
                 const std::string& id = freshId()) {
  json request = {{"id", id}, {"action", action}};
  if (!payload.is_null()) request["payload"] = payload;
  return jsonCompact(request);
}

// Keys in `extra` are merged in with update(), so they add fields or override the fresh requestId,
// goal or schema.
json generation(json extra = json::object()) {
  json payload = {{"requestId", freshId()}, {"goal", "Plan"}, {"schema", {{"type", "object"}}}};
  payload.update(extra);
  return payload;
}

// Parses each line of a JSONL file. A line that is not JSON throws, which fails the test.
std::vector<json> records(const std::filesystem::path& file) {
  std::istringstream in(testing::readFile(file));
  std::vector<json> out;
  for (std::string text; std::getline(in, text);) out.push_back(json::parse(text));
  return out;
}

std::vector<std::string> events(const std::filesystem::path& file) {
  std::vector<std::string> out;
  for (const auto& r : records(file)) out.push_back(r["event"]);
  return out;
}

class CandidateSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ignoring SIGPIPE makes a write to a pipe whose read end is closed fail with EPIPE instead of
    // killing the test process; AnUnwritableOutputStopsTheSession relies on this.
    std::signal(SIGPIPE, SIG_IGN);
    const Uuid id = Uuid::random();
    // The root is named "session-<uuid>" and created up front. cleanup.json is later looked for
    // inside it.
    root_ = dir_ / ("session-" + id.string());
    std::filesystem::create_directory(root_);
    lifecycle_.configure(dir_ / "native.jsonl");
    // The file is opened in append mode, so replies from every session started in a test
    // accumulate in one file and replies() can pick up where it stopped.
    output_ =
        UniqueFd(::open((dir_ / "out").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    start(output_.get());
  }

  // Both descriptors are duplicated, so the session owns and closes its own copies while the
  // fixture keeps the originals. A negative input becomes an empty UniqueFd.
  void start(int output, int input = -1) {
    // The previous session is destroyed before the replacement is built, so two sessions never
    // exist at once.
    session_.reset();
    CandidateSettings settings{
        root_, dir_ / "velmira-creation-context", Uuid::random(), {}, dir_ / "account"};
    session_ = std::make_unique<CandidateSession>(std::move(settings), queue_, lifecycle_,
                                                  ScriptedCompanionEngine::factory(&engine_),
                                                  UniqueFd(input < 0 ? -1 : ::dup(input)),
                                                  UniqueFd(::dup(output)));
  }

  void send(std::string_view chunk) {
    session_->receive(chunk);
    queue_.runUntilIdle();
  }
  void request(const std::string& text) { send(text + "\n"); }

  // Replies written since the last call.
  std::vector<json> replies() {
    // Only the bytes past consumed_ are parsed, and consumed_ then moves to the end of the file. A
    // line that is not a JSON object fails the test and is skipped.
    const std::string text = testing::readFile(dir_ / "out");
    std::vector<json> out;
    std::istringstream in(text.substr(consumed_));
    consumed_ = text.size();
    for (std::string reply; std::getline(in, reply);) {
      auto parsed = parseJsonObject(reply);
      EXPECT_TRUE(parsed) << reply;
      if (parsed) out.push_back(*parsed);
    }
    return out;
  }
  // Returns a null json when there was no reply, so the caller's indexing still has a value to
  // work on after the failed expectation.
  json onlyReply() {
    auto all = replies();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? json() : all[0];
  }

  TempDir dir_;
  std::filesystem::path root_;
  ManualQueue queue_;
  CandidateLifecycle lifecycle_;
  UniqueFd output_;
  ScriptedCompanionEngine* engine_ = nullptr;
  std::unique_ptr<CandidateSession> session_;
  std::size_t consumed_ = 0;
};

// Each silent line is refused for one reason: not JSON, not an object, an extra key, a missing,
// non-UUID, numeric or non-UTF-8 id, an unknown or null action, or an empty line. None of them
// reaches the engine.
TEST_F(CandidateSessionTest, MalformedUnknownAndRepeatedRequestsGetNoReply) {
  const std::string id = freshId();
  const std::string silent[] = {
      "not json",
      "[1,2]",
      "\"status\"",
      R"({"id":")" + id + R"(","action":"status","version":1})",
      R"({"action":"status"})",
      R"({"id":"1234","action":"status"})",
      R"({"id":7,"action":"status"})",
      R"({"id":")" + id + R"(","action":"restart"})",
      R"({"id":")" + id + R"(","action":null})",
      R"({"id":")" + id + "\xff" + R"(","action":"status"})",
      "",
  };
  for (const auto& text : silent) request(text);
  EXPECT_TRUE(replies().empty());
  EXPECT_TRUE(engine_->calls.empty());

  // The id was not taken by the refused lines; a repeat of an accepted one is dropped.
  request(line("status", nullptr, id));
  request(line("status", nullptr, id));
  const auto reply = onlyReply();
  EXPECT_EQ(reply["id"], id);
  EXPECT_EQ(reply["ok"], true);
  // Only the status reply carries these fields; the disconnect test shows that its snapshot lacks
  // "transport".
  EXPECT_EQ(reply["snapshot"]["transport"], "managed-stdio");
  EXPECT_EQ(reply["snapshot"]["runtimeVersion"], "0.154.0");
}

// With 256 remembered ids, the 257th accepted id pushes out the oldest one, ids[0].
TEST_F(CandidateSessionTest, The257thAcceptedIdEvictsTheFirst) {
  std::vector<std::string> ids;
  for (int i = 0; i < 257; ++i) ids.push_back(freshId());
  for (const auto& id : ids) request(line("status", nullptr, id));
  EXPECT_EQ(replies().size(), 257u);
  // Both are still among the 256 remembered, so both are dropped. The dropped repeat of ids[1]
  // does not move it to the back, which is why it is the next one evicted.
  request(line("status", nullptr, ids[1]));
  request(line("status", nullptr, ids[256]));
  EXPECT_TRUE(replies().empty());
  request(line("status", nullptr, ids[0]));
  EXPECT_EQ(onlyReply()["id"], ids[0]);
  // Taking the first id back evicted the second.
  request(line("status", nullptr, ids[1]));
  EXPECT_EQ(onlyReply()["id"], ids[1]);
}

// Three lines in one chunk produce three replies in line order. Status maps to refreshStatus on
// the engine, and cancel maps to cancel.
TEST_F(CandidateSessionTest, ChunksAreSplitIntoLinesInArrivalOrder) {
  const std::string a = freshId(), b = freshId(), c = freshId();
  send(line("status", nullptr, a) + "\n" + line("cancel", nullptr, b) + "\n" +
       line("status", nullptr, c) + "\n");
  auto all = replies();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["id"], a);
  EXPECT_EQ(all[1]["id"], b);
  EXPECT_EQ(all[2]["id"], c);

  // A line cut at byte 10 stays buffered and produces no reply until its line feed arrives in a
  // later chunk.
  const std::string split = line("status");
  send(split.substr(0, 10));
  EXPECT_TRUE(replies().empty());
  send(split.substr(10) + "\n");
  EXPECT_EQ(replies().size(), 1u);
  EXPECT_EQ(engine_->calls, (std::vector<std::string>{"refreshStatus", "cancel", "refreshStatus",
                                                      "refreshStatus"}));
}

// An array payload for generate is refused with the fixed text, before the engine is called.
TEST_F(CandidateSessionTest, RefusalsCarryTheEngineMessageOrTheFixedText) {
  const std::string emptyPayload = freshId();
  request(line("generate", json::array(), emptyPayload));
  auto reply = onlyReply();
  EXPECT_EQ(reply, (json{{"id", emptyPayload},
                         {"ok", false},
                         {"code", "COMPANION_ACTION_REJECTED"},
                         {"message", "Candidate action rejected."}}));
  EXPECT_TRUE(engine_->calls.empty());

  request(line("acknowledge", json::object()));
  EXPECT_EQ(onlyReply()["message"], "Invalid request ID.");
  request(line("acknowledge", {{"requestId", 5}}));
  EXPECT_EQ(onlyReply()["message"], "Invalid request ID.");

  // The doubleRefusal key makes the double refuse, and its message is passed through verbatim as
  // the reply's message.
  const auto refused = generation({{"doubleRefusal", "找不到可用的 Codex。"}});
  const std::string refusedId = freshId();
  request(line("generate", refused, refusedId));
  EXPECT_EQ(onlyReply()["message"], "找不到可用的 Codex。");
  // The id of a refused request stays taken, and so does its request id.
  request(line("generate", generation(), refusedId));
  EXPECT_TRUE(replies().empty());
  request(line(
      "generate",
      {{"requestId", refused["requestId"]}, {"goal", "Plan"}, {"schema", {{"type", "object"}}}}));
  EXPECT_EQ(onlyReply()["message"], "Candidate action rejected.");

  const auto accepted = generation();
  request(line("generate", accepted));
  reply = onlyReply();
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["snapshot"]["phase"], "running");
  EXPECT_EQ(reply["snapshot"]["requestId"], accepted["requestId"]);
}

// The authorization URL appears in the snapshot only during waiting-login. Cancel removes it, and
// so does a status that moves the phase to connected.
TEST_F(CandidateSessionTest, AuthorizationUrlOnlyWhileWaitingForTheSignIn) {
  request(line("connect"));
  auto snapshot = onlyReply()["snapshot"];
  EXPECT_EQ(snapshot["phase"], "waiting-login");
  EXPECT_EQ(snapshot["authorizationUrl"], engine_->loginAddress);
  request(line("cancel"));
  snapshot = onlyReply()["snapshot"];
  EXPECT_FALSE(snapshot.contains("authorizationUrl"));

  request(line("connect"));
  EXPECT_TRUE(onlyReply()["snapshot"].contains("authorizationUrl"));
  request(line("status"));  // the double confirms the account on the next status
  snapshot = onlyReply()["snapshot"];
  EXPECT_EQ(snapshot["phase"], "connected");
  EXPECT_FALSE(snapshot.contains("authorizationUrl"));
}

TEST_F(CandidateSessionTest, AnOversizedResultIsReportedFailedUntilAcknowledged) {
  // The wrapper {"a":""} is 8 bytes, so a result of `bytes` serialized bytes needs bytes − 8
  // characters of padding.
  const std::size_t wrapper = std::string(R"({"a":""})").size();
  const auto finish = [&](std::size_t bytes) {
    const auto payload = generation();
    request(line("generate", payload));
    replies();
    engine_->phase = "completed";
    // For example, finish(1048576) stores 1,048,568 x's, and the compact result is exactly
    // 1,048,576 bytes long.
    engine_->result = {{"a", std::string(bytes - wrapper, 'x')}};
    request(line("status"));
    return payload["requestId"];
  };
  const auto fits = finish(1048576);
  auto snapshot = onlyReply()["snapshot"];
  EXPECT_EQ(snapshot["phase"], "completed");
  EXPECT_FALSE(snapshot.contains("code"));
  request(line("acknowledge", {{"requestId", fits}}));
  EXPECT_EQ(onlyReply()["snapshot"]["phase"], "connected");

  // One byte over the limit. The loop checks that the failure is reported again on every status
  // until the request is acknowledged.
  finish(1048577);
  for (int i = 0; i < 2; ++i) {
    snapshot = onlyReply()["snapshot"];
    EXPECT_EQ(snapshot["phase"], "failed");
    EXPECT_EQ(snapshot["result"], nullptr);
    EXPECT_EQ(snapshot["code"], "AI_RESULT_TOO_LARGE");
    EXPECT_EQ(snapshot["detail"], "本次 AI 请求未完成，原有内容保留。");
    request(line("status"));
  }
  // The engine still says completed; "failed" and the code exist only in the session's reply.
  EXPECT_EQ(engine_->phase, "completed");
  // Drains the last status reply.
  replies();
}

TEST_F(CandidateSessionTest, AMaximalRequestFollowedAtOnceByTheNextIsServed) {
  // Exactly 1,048,575 bytes: the padding travels in the payload, outside the context.
  auto payload = generation({{"padding", ""}});
  // The request is first built with empty padding to measure its size, then padded with one ASCII
  // byte per missing byte.
  std::string big = line("generate", payload);
  payload["padding"] = std::string(1048575 - big.size(), 'p');
  big = line("generate", payload);
  ASSERT_EQ(big.size(), 1048575u);
  const std::string next = line("status");
  // 1,048,575 bytes plus the line feed fill the 1,048,576-byte buffer. The first 20 bytes of the
  // next request arrive in the same chunk, so the leftover after a maximal line must be kept.
  send(big + "\n" + next.substr(0, 20));
  send(next.substr(20) + "\n");
  const auto all = replies();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["ok"], true);
  EXPECT_EQ(all[0]["snapshot"]["phase"], "running");
  EXPECT_EQ(all[1]["ok"], true);
  EXPECT_FALSE(session_->stopping());

  // One byte more of an unterminated line ends the session without a reply.
  send(std::string(1048577, 'x'));
  EXPECT_TRUE(session_->stopping());
  request(line("status"));
  EXPECT_TRUE(replies().empty());
}

// A 250 ms sign-out delay keeps both disconnects waiting on the same logout. Neither is answered
// until the clock passes it.
TEST_F(CandidateSessionTest, ConcurrentDisconnectsShareOneLogout) {
  engine_->signOutDelay = std::chrono::milliseconds(250);
  const std::string first = freshId(), second = freshId();
  request(line("disconnect", nullptr, first));
  request(line("disconnect", nullptr, second));
  EXPECT_TRUE(replies().empty());
  queue_.advance(std::chrono::milliseconds(300));
  const auto all = replies();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["id"], first);
  EXPECT_EQ(all[1]["id"], second);
  const auto cleanup = all[0]["snapshot"]["cleanup"];
  EXPECT_EQ(all[1]["snapshot"]["cleanup"], cleanup);
  EXPECT_EQ(cleanup["logoutConfirmed"], true);
  EXPECT_EQ(cleanup["credentialsMayRemain"], false);
  EXPECT_EQ(cleanup["reason"], "official-account-logout-completed");
  EXPECT_EQ(cleanup["cleanupStarted"]["event"], "cleanup_start");
  EXPECT_EQ(cleanup["logoutDone"]["confirmed"], true);
  // The disconnect reply is the engine's snapshot with the cleanup and nothing else added.
  EXPECT_FALSE(all[0]["snapshot"].contains("transport"));
  // The shared logout calls the engine's disconnect only once.
  EXPECT_EQ(std::count(engine_->calls.begin(), engine_->calls.end(), "disconnect"), 1);
  EXPECT_EQ(events(dir_ / "native.jsonl"),
            (std::vector<std::string>{"cleanup_start", "logout_done"}));

  // A finished logout is the session's cleanup result at the end...
  send("");
  EXPECT_TRUE(session_->stopped());
  auto stored = json::parse(testing::readFile(root_ / "cleanup.json"));
  EXPECT_EQ(stored, cleanup);
}

// With no sign-out delay set, the double never confirms. End of input then waits for the logout
// until the 45-second limit.
TEST_F(CandidateSessionTest, EndOfInputDuringALogoutWaitsForItUpTo45Seconds) {
  engine_->signOutDelay.reset();  // never confirms
  request(line("disconnect"));
  send("");
  EXPECT_TRUE(session_->stopping());
  // At 44 s the limit has not passed: the session has not stopped and the engine has not been shut
  // down.
  queue_.advance(std::chrono::seconds(44));
  EXPECT_FALSE(session_->stopped());
  EXPECT_EQ(std::count(engine_->calls.begin(), engine_->calls.end(), "shutdown"), 0);
  // At 46 s in total the limit has passed, so the stop finishes and shutdown is the last engine
  // call.
  queue_.advance(std::chrono::seconds(2));
  EXPECT_TRUE(session_->stopped());
  EXPECT_EQ(engine_->calls.back(), "shutdown");
  const auto reply = onlyReply();
  EXPECT_EQ(reply["snapshot"]["cleanup"]["logoutConfirmed"], false);
  EXPECT_EQ(reply["snapshot"]["cleanup"]["reason"], "official-account-logout-unconfirmed");
  const auto stored = json::parse(testing::readFile(root_ / "cleanup.json"));
  EXPECT_EQ(stored["credentialsMayRemain"], true);
  EXPECT_EQ(events(dir_ / "native.jsonl"),
            (std::vector<std::string>{"cleanup_start", "logout_done", "owned_runtime_stopped",
                                      "native_exit"}));
}

// The 100 ms advance lets the disconnect finish before connect signs in again, so the end result
// is login-retained rather than a logout.
TEST_F(CandidateSessionTest, ConnectAfterALogoutRetainsTheLoginAtTheEnd) {
  request(line("disconnect"));
  queue_.advance(std::chrono::milliseconds(100));
  request(line("connect"));
  send("");
  EXPECT_TRUE(session_->stopped());
  EXPECT_EQ(json::parse(testing::readFile(root_ / "cleanup.json")),
            (json{{"logoutConfirmed", false},
                  {"logoutAttempted", false},
                  {"loginRetained", true},
                  {"credentialsMayRemain", true},
                  {"reason", "login-retained"}}));
  // lstat checks the file itself, and the 07777 mask keeps only the permission bits for the 0600
  // comparison.
  struct stat st {};
  ASSERT_EQ(::lstat((root_ / "cleanup.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const auto log = records(dir_ / "native.jsonl");
  EXPECT_EQ(log[2]["event"], "login_retained");
  EXPECT_EQ(log[2]["reason"], "login-retained");
  EXPECT_EQ(log.back()["event"], "native_exit");
}

// The read end is closed before any write, so the first reply fails with EPIPE. The session still
// stops and writes cleanup.json.
TEST_F(CandidateSessionTest, AnUnwritableOutputStopsTheSession) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  ::close(pipeEnds[0]);
  UniqueFd writeEnd(pipeEnds[1]);
  start(writeEnd.get());
  request(line("status"));
  EXPECT_TRUE(session_->stopped());
  EXPECT_TRUE(std::filesystem::exists(root_ / "cleanup.json"));
}

TEST_F(CandidateSessionTest, ServeReadsItsInputAndReturnsAfterTheStop) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
  UniqueFd readEnd(pipeEnds[0]), writeEnd(pipeEnds[1]);
  // Only this test gives the session a real input descriptor, so serve() has something to read.
  start(output_.get(), readEnd.get());
  bool served = false;
  // served becomes true only when serve() completes, whether or not it threw.
  spawn(session_->serve(), [&](std::exception_ptr) { served = true; });
  const std::string text = line("status") + "\n" + line("status") + "\n";
  ASSERT_EQ(::write(writeEnd.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  // pollWatches delivers the readable pipe to the session's reader, which yields two lines and two
  // replies.
  queue_.pollWatches();
  EXPECT_EQ(replies().size(), 2u);
  // Closing the only write end gives the reader end of input, which runs the stop sequence and
  // lets serve() return.
  writeEnd.reset();
  queue_.pollWatches();
  EXPECT_TRUE(served);
  EXPECT_EQ(events(dir_ / "native.jsonl").back(), "native_exit");
}

}  // namespace
}  // namespace velmira
