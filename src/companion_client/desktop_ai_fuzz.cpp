// The companion client reads whatever the companion writes. Four requests ("1" to "4") wait
// while the companion's output arrives cut into chunks. Properties, for any output:
// - how the bytes were split changes nothing: each request ends the same way (still waiting,
//   answered with the same snapshot, or failed with the same message) and the link ends at the
//   same line;
// - an answer is always an object, a failure always carries a message;
// - a request whose id the output never names is still waiting.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/desktop_error.h"
#include "common/manual_queue.h"
#include "common/unique_fd.h"
#include "companion_client/desktop_ai.h"
#include "testing/fuzz_require.h"
#include "testing/platform/fakes.h"

namespace velmira {

namespace {

using fuzzing::require;

constexpr const char* kIDs[] = {"1", "2", "3", "4"};

Task<nlohmann::json> waitFor(OneShot<nlohmann::json> waiter) { co_return co_await waiter; }

struct Run {
  std::map<std::string, std::string> outcomes;  // id → "waiting", "ok:<snapshot>" or "error:<m>"
  bool linkEnded = false;
  bool operator==(const Run&) const = default;
};

}  // namespace

struct DesktopAIFuzzAccess {
  static Run run(std::string_view output, std::size_t step) {
    ManualQueue queue;
    testing::FakeUserDefaults defaults;
    Run run;
    std::vector<OneShot<nlohmann::json>> waiters;
    bool recording = true;
    {
      DesktopAI ai(queue, defaults, BundleInfoFile("/nonexistent/Contents"), "/nonexistent");
      int fds[2];
      require(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
      UniqueFd readEnd(fds[0]);
      ai.link_ = ai.makeLink();
      ai.link_->useInput(UniqueFd(fds[1]));
      for (const char* id : kIDs) {
        auto sent = ai.link_->call(id, "{}", DesktopAI::kReplyTimeout, nullptr);
        require(sent.has_value(), "a request not written");
        OneShot<nlohmann::json> waiter = *sent;
        waiters.push_back(waiter);
        run.outcomes[id] = "waiting";
        spawn<nlohmann::json>(waitFor(waiter), [&run, &recording, id](auto result) {
          if (!recording) return;
          if (result.index() == 1) {
            const nlohmann::json& snapshot = std::get<1>(result);
            require(snapshot.is_object(), "an answer that is no object");
            run.outcomes[id] = "ok:" + snapshot.dump();
            return;
          }
          try {
            std::rethrow_exception(std::get<0>(result));
          } catch (const DesktopError& e) {
            require(!e.message().empty(), "a failure without a message");
            run.outcomes[id] = "error:" + e.message();
          }
        });
      }
      // The link ends (input closed) at a line it cannot read; the companion's later output is
      // never read.
      for (std::size_t at = 0; at < output.size() && ai.link_->inputOpen(); at += step)
        ai.link_->ingest(output.substr(at, step));
      run.linkEnded = !ai.link_->inputOpen();
      recording = false;
    }
    // The waiting coroutines end too, or their frames would leak.
    for (auto& waiter : waiters) waiter.resume(nlohmann::json::object());
    return run;
  }
};

}  // namespace velmira

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 23;
  const std::string_view output(reinterpret_cast<const char*>(data) + 1, size - 1);
  const auto whole = velmira::DesktopAIFuzzAccess::run(output, output.size() + 1);
  velmira::require(velmira::DesktopAIFuzzAccess::run(output, step) == whole,
                   "the outcome depends on how the output was split");
  for (const char* id : velmira::kIDs) {
    // Without its digit anywhere (also not as an escape), the output cannot name the id.
    if (output.find(id[0]) == std::string_view::npos)
      velmira::require(whole.outcomes.at(id) == "waiting", "answered a request never named");
  }
  return 0;
}
