// Property: whatever bytes arrive on the companion's input, in whatever chunks, every reply is
// one line holding a JSON object with the request's "id" text and a Boolean "ok" (a refusal
// with its code), no more replies leave than lines arrived, and the session stops at the end.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json.h"
#include "common/manual_queue.h"
#include "companion/candidate_lifecycle.h"
#include "companion/candidate_session.h"
#include "testing/companion/scripted_companion_engine.h"

namespace {

using velmira::CandidateSession;

void checkReplies(int output, std::size_t lines) {
  std::string text(static_cast<std::size_t>(::lseek(output, 0, SEEK_END)), '\0');
  if (::pread(output, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
    std::abort();
  }
  if (!text.empty() && text.back() != '\n') std::abort();
  std::size_t replies = 0;
  for (std::size_t start = 0; start < text.size(); ++replies) {
    const std::size_t end = text.find('\n', start);
    const auto reply = nlohmann::json::parse(text.begin() + static_cast<long>(start),
                                             text.begin() + static_cast<long>(end), nullptr, false);
    start = end + 1;
    if (!reply.is_object() || !reply.contains("id") || !reply["id"].is_string() ||
        !reply.contains("ok") || !reply["ok"].is_boolean()) {
      std::abort();
    }
    if (reply["ok"] == false && reply.value("code", "") != "COMPANION_ACTION_REJECTED") {
      std::abort();
    }
  }
  if (replies > lines) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const int output = ::memfd_create("replies", MFD_CLOEXEC);
  if (output < 0) std::abort();
  velmira::ManualQueue queue;
  velmira::CandidateLifecycle lifecycle;  // unconfigured: records are built, nothing is written
  {
    velmira::CandidateSettings settings{"/nonexistent/velmira-fuzz/session",
                                        "/nonexistent/helper",
                                        velmira::Uuid{},
                                        {},
                                        "/nonexistent/account"};
    CandidateSession session(std::move(settings), queue, lifecycle,
                             velmira::testing::ScriptedCompanionEngine::factory(),
                             velmira::UniqueFd(), velmira::UniqueFd(::dup(output)));
    // The first byte picks the chunk size, so lines are split across chunks in many ways.
    const std::size_t chunk = input.empty() ? 1 : 1 + static_cast<unsigned char>(input[0]) % 97;
    for (std::size_t at = 0; at < input.size() && !session.stopping(); at += chunk) {
      session.receive(input.substr(at, chunk));
      queue.runUntilIdle();
    }
    session.receive({});
    queue.advance(std::chrono::seconds(60));
    if (!session.stopped()) std::abort();
  }
  checkReplies(output, static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')));
  ::close(output);
  return 0;
}
