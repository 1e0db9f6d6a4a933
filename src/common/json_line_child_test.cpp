/*
 * Drives JsonLineChild through Link, which points the link's input at a pipe the test reads and
 * feeds output by calling ingest() directly. A ManualQueue runs timers and posted work only when
 * the test advances or runs it. watch() turns each waiter into an Outcome string by awaiting it in
 * a spawned task. Only the last test starts a real /bin/sh child.
 */
#include "common/json_line_child.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/manual_queue.h"
#include "testing/pump.h"

namespace velmira {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// A coroutine wrapper, so that spawn() can await the OneShot.
Task<json> waitFor(OneShot<json> waiter) { co_return co_await waiter; }

// What became of one call: "waiting", "ok:<value>" or "error:<what>".
struct Outcome {
  std::string state = "waiting";
};

std::shared_ptr<Outcome> watch(OneShot<json> waiter) {
  auto outcome = std::make_shared<Outcome>();
  spawn<json>(waitFor(std::move(waiter)), [outcome](std::variant<std::exception_ptr, json> r) {
    // Index 1 holds the value, index 0 the exception.
    if (r.index() == 1) {
      outcome->state = "ok:" + std::get<1>(r).dump();
      return;
    }
    try {
      std::rethrow_exception(std::get<0>(r));
    } catch (const std::exception& e) {
      outcome->state = std::string("error:") + e.what();
    }
  });
  return outcome;
}

std::exception_ptr error(const char* what) {
  return std::make_exception_ptr(std::runtime_error(what));
}

// A link writing into a pipe whose read end the test holds, recording what it reports.
struct Link {
  explicit Link(JsonLineProtocol protocol) {
    JsonLineHandlers handlers;
    handlers.settle = [](json& reply) -> json {
      // A reply without "result" throws, so {"id":1,"error":{}} ends its call as "error:refused".
      if (!reply.contains("result")) throw std::runtime_error("refused");
      return reply["result"];
    };
    handlers.notification = [this](const std::string& method, const json& params) {
      // Each notification is recorded as method plus params, for example "b{\"x\":1}".
      events.push_back(method + params.dump());
    };
    handlers.request = [this](const std::string& method, const json&) -> std::optional<json> {
      events.push_back("request " + method);
      // Every child request is answered with the same result.
      return json{{"result", {{"granted", false}}}};
    };
    handlers.unreadable = [this] {
      events.push_back("unreadable");
      // Stopping inside the handler ends the reading, so later chunks record nothing.
      link->stopReading();
    };
    handlers.callTimedOut = [this] { events.push_back("timed out"); };
    handlers.exited = [this](const ExitStatus& status) {
      events.push_back("exited " + std::to_string(status.code));
      // The owner's role: the exit fails every call still waiting with "ended".
      for (auto& waiter : link->takeCalls()) waiter.fail(error("ended"));
    };
    link = JsonLineChild::create(queue, protocol, std::move(handlers));
    int fds[2];
    // Both ends are non-blocking, so written() returns once the pipe is empty and a large line
    // stays queued instead of blocking.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
    readEnd = UniqueFd(fds[0]);
    // No child is launched; output arrives only through ingest().
    link->useInput(UniqueFd(fds[1]));
  }

  // Calls still waiting are the owner's to end.
  ~Link() {
    // Fails the remaining waiters while the link still exists.
    for (auto& waiter : link->takeCalls()) waiter.fail(error("gone"));
  }

  std::shared_ptr<Outcome> call(std::int64_t id, Duration timeout = 10s) {
    // The call's line is just its id, encoded compactly as {"id":1}.
    auto sent = link->call(id, link->encode({{"id", id}}), timeout, error("timed out"));
    EXPECT_TRUE(sent.has_value());
    return watch(*sent);
  }

  // Everything written to the child so far.
  std::string written() {
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    return bytes;
  }

  ManualQueue queue;
  std::shared_ptr<JsonLineChild> link;
  UniqueFd readEnd;
  std::vector<std::string> events;
};

JsonLineProtocol protocol(std::size_t cap, LineCap rule) {
  // childMessages makes lines with a "method" notifications or requests.
  return {.outputCap = cap, .capRule = rule, .childMessages = true};
}

TEST(JsonLineChildTest, FramesLinesAndCountsTheCapAsTheRuleSays) {
  const std::string a = R"({"method":"a"})";  // 14 bytes
  const std::string b = R"({"method":"b","params":{"x":1}})";
  struct Case {
    const char* name;
    JsonLineProtocol protocol;
    std::vector<std::string> chunks;
    std::vector<std::string> events;
  };
  auto strict = protocol(64, LineCap::beforeSplitting);
  strict.unreadableAtNonObject = true;
  // Each complete line of a is 15 bytes with its feed. Counted before splitting, the 30-byte chunk
  // exceeds 20 at once and no line is handled. Counted after splitting, each 15-byte line passes,
  // but the 21-byte remainder fails.
  const std::vector<Case> cases = {
      {"lines split anywhere arrive once, in order",
       protocol(64, LineCap::beforeSplitting),
       {a.substr(0, 3), a.substr(3) + "\n" + b.substr(0, 5), b.substr(5) + "\n"},
       {"a{}", R"(b{"x":1})"}},
      {"no line of a chunk over the cap when counted before splitting",
       protocol(20, LineCap::beforeSplitting),
       {a + "\n" + a + "\n"},
       {"unreadable"}},
      {"each line under the cap passes when counted after splitting",
       protocol(20, LineCap::afterSplitting),
       {a + "\n" + a + "\n"},
       {"a{}", "a{}"}},
      {"a remainder over the cap after the complete lines",
       protocol(20, LineCap::afterSplitting),
       {a + "\n" + std::string(21, 'x')},
       {"a{}", "unreadable"}},
      {"a line that is no object is skipped",
       protocol(64, LineCap::beforeSplitting),
       {"[1]\nnot json\n" + a + "\n"},
       {"a{}"}},
      {"or ends the reading", strict, {a + "\n[1]\n" + a + "\n", a + "\n"}, {"a{}", "unreadable"}},
  };
  // A fresh Link per case, so events never carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link(c.protocol);
    for (const auto& chunk : c.chunks) link.link->ingest(chunk);
    EXPECT_EQ(link.events, c.events);
  }
}

TEST(JsonLineChildTest, RepliesSettleTheCallTheirIdNames) {
  Link link(protocol(1024, LineCap::beforeSplitting));
  auto first = link.call(1);
  auto second = link.call(2);
  auto third = link.call(3);
  // Each call's line is written compactly with its feed, in call order.
  EXPECT_EQ(link.written(), "{\"id\":1}\n{\"id\":2}\n{\"id\":3}\n");
  // A string id names no integer call; a refused reply fails its call with the owner's error.
  link.link->ingest(R"({"id":"2","result":{}})"
                    "\n"
                    R"({"id":2,"result":{"v":2}})"
                    "\n"
                    R"({"id":1,"error":{}})"
                    "\n");
  EXPECT_EQ(first->state, "error:refused");
  EXPECT_EQ(second->state, R"(ok:{"v":2})");
  EXPECT_EQ(third->state, "waiting");
  EXPECT_EQ(link.link->waitingCalls(), 1u);
  for (auto& waiter : link.link->takeCalls()) waiter.fail(error("taken"));
  EXPECT_EQ(third->state, "error:taken");
}

TEST(JsonLineChildTest, WaitersResumeWhenTheProtocolSays) {
  using Resume = JsonLineProtocol::Resume;
  const std::string chunk = "{\"id\":1,\"result\":{}}\n{\"method\":\"after\"}\n";
  struct Case {
    Resume resume;
    std::vector<std::string> seenByTheWaiter;  // the events when the waiter resumed
  };
  // atOnce resumes before the "after" notification, afterChunk after it, and posted only when the
  // queue runs.
  for (const auto& c : {Case{Resume::atOnce, {}}, Case{Resume::afterChunk, {"after{}"}},
                        Case{Resume::posted, {"after{}"}}}) {
    SCOPED_TRACE(static_cast<int>(c.resume));
    auto p = protocol(1024, LineCap::beforeSplitting);
    p.resume = c.resume;
    Link link(p);
    // The line's content does not matter; the reply is matched by the id argument.
    auto sent = link.link->call(1, "{}", 10s, error("timed out"));
    ASSERT_TRUE(sent);
    std::optional<std::vector<std::string>> seen;
    spawn<json>(waitFor(*sent), [&](auto) { seen = link.events; });
    link.link->ingest(chunk);
    // A posted resume has not run yet before the queue runs.
    EXPECT_EQ(seen.has_value(), c.resume != Resume::posted);
    link.queue.runUntilIdle();
    EXPECT_EQ(seen, c.seenByTheWaiter);
  }
}

TEST(JsonLineChildTest, ACallTimesOutAloneAndALateReplyIsIgnored) {
  Link link(protocol(1024, LineCap::beforeSplitting));
  auto quick = link.call(1, 5s);
  auto slow = link.call(2, 50s);
  // Only the 5s timer is due; runUntilIdle fires it.
  link.queue.advance(5s);
  link.queue.runUntilIdle();
  EXPECT_EQ(quick->state, "error:timed out");
  EXPECT_EQ(slow->state, "waiting");
  EXPECT_EQ(link.events, std::vector<std::string>{"timed out"});
  // Id 1 no longer names a call and is ignored; id 2 settles.
  link.link->ingest("{\"id\":1,\"result\":{}}\n{\"id\":2,\"result\":{}}\n");
  EXPECT_EQ(quick->state, "error:timed out");
  EXPECT_EQ(slow->state, "ok:{}");
  // Settling cancelled the 50s timer, so no second time-out is recorded.
  link.queue.advance(60s);
  link.queue.runUntilIdle();
  EXPECT_EQ(link.events, std::vector<std::string>{"timed out"});
}

TEST(JsonLineChildTest, AnswersTheChildsRequestsWithTheirIds) {
  Link link(protocol(1024, LineCap::beforeSplitting));
  // A string id is accepted for the child's own requests, whatever the ids kind.
  link.link->ingest(R"({"id":"r-7","method":"ask/me","params":{}})"
                    "\n");
  EXPECT_EQ(link.events, std::vector<std::string>{"request ask/me"});
  // The handler's members with the request's id added.
  EXPECT_EQ(link.written(), "{\"id\":\"r-7\",\"result\":{\"granted\":false}}\n");
}

TEST(JsonLineChildTest, ACallWrittenAfterTheInputClosedIsRefused) {
  Link link(protocol(1024, LineCap::beforeSplitting));
  // With the input closed, call() returns none and leaves nothing waiting.
  link.link->closeInput();
  EXPECT_FALSE(link.link->call(1, "{}", 10s, error("timed out")).has_value());
  EXPECT_FALSE(link.link->send(json::object()));
  EXPECT_EQ(link.link->waitingCalls(), 0u);
}

TEST(JsonLineChildTest, CallsUnsentWhenTheInputFailsAreTold) {
  ::signal(SIGPIPE, SIG_IGN);
  Link link(protocol(1024, LineCap::beforeSplitting));
  // A line larger than the pipe holds stays queued behind the bytes that fit.
  auto sent = link.call(1);
  // Call 1's line ends at byte 9; this line ends at 9 + 1048577 = 1048586, beyond what the pipe
  // takes in.
  auto queued = link.link->call(2, std::string(1 << 20, ' '), 10s, error("timed out"));
  ASSERT_TRUE(queued);
  auto unsent = watch(*queued);
  // Dropping the read end makes the queued write fail; pollWatches() lets the writer see it.
  link.readEnd.reset();
  link.queue.pollWatches();
  // Only call 2 is returned, because call 1's 9 bytes were written whole.
  auto taken = link.link->takeUnsentCalls();
  ASSERT_EQ(taken.size(), 1u);
  taken[0].fail(error("unsent"));
  EXPECT_EQ(unsent->state, "error:unsent");
  EXPECT_EQ(sent->state, "waiting");
  EXPECT_EQ(link.link->waitingCalls(), 1u);
}

TEST(JsonLineChildTest, TheOwnerFailsTheWaitersWhenTheChildEnds) {
  Link link(protocol(1024, LineCap::beforeSplitting));
  // The child answers the first line only, and exits at the end of its input.
  link.link->launch(
      {.executable = "/bin/sh",
       .arguments = {"-c", R"(read a; echo '{"id":1,"result":{}}'; read b; read c; exit 3)"}});
  auto answered = link.call(1);
  auto unanswered = link.call(2);
  // Pumps the queue with real descriptors until the reply arrives.
  ASSERT_TRUE(testing::pumpUntil(link.queue, [&] { return answered->state != "waiting"; }));
  EXPECT_EQ(answered->state, "ok:{}");
  link.link->closeInput();
  ASSERT_TRUE(testing::pumpUntil(link.queue, [&] { return unanswered->state != "waiting"; }));
  // Failed by the exited handler through takeCalls().
  EXPECT_EQ(unanswered->state, "error:ended");
  EXPECT_EQ(link.events.back(), "exited 3");
}

}  // namespace
}  // namespace velmira
