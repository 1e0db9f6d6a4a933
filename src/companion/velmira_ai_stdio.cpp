#include "companion/velmira_ai_stdio.h"

#include <unistd.h>

#include <csignal>
#include <optional>

#include "common/glib_queue.h"
#include "common/stop_signals.h"
#include "common/task.h"
#include "companion/candidate_lifecycle.h"
#include "companion/candidate_session.h"
#include "companion/candidate_settings.h"
#include "companion/companion_texts.h"

namespace velmira {

int VelmiraAIStdio::main(int argc, char** argv, const std::string& helperSHA256,
                         const CompanionEngineFactory& makeEngine) {
  // A write to a child that has gone is an error to handle, not the end of the companion.
  std::signal(SIGPIPE, SIG_IGN);
  // First of all: SIGTERM, SIGINT and SIGHUP from here on wait for the main loop.
  std::optional<StopSignals> stopSignals;
  try {
    stopSignals.emplace();
  } catch (const std::exception&) {
    // Without them the signals keep their default action.
  }
  auto& lifecycle = CandidateLifecycle::shared();
  std::optional<CandidateSettings> settings;
  try {
    const CandidateStartup startup{helperSHA256, std::filesystem::read_symlink("/proc/self/exe")};
    settings = CandidateSettings::make(std::vector<std::string>(argv + 1, argv + argc), startup,
                                       lifecycle);
  } catch (...) {
    const auto& line = companion_text::kStartupRejected;
    [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, line.data(), line.size());
    return 2;
  }

  GLibQueue queue;
  CandidateSession session(std::move(*settings), queue, lifecycle, makeEngine,
                           UniqueFd(STDIN_FILENO), UniqueFd(STDOUT_FILENO));
  // The first request to stop is the end of input: the stop sequence runs (the Codex child
  // drained, the files removed, the log completed) and the exit status is 0. A second one ends
  // the companion at once, taking its Codex children with it.
  int stopRequests = 0;
  if (stopSignals)
    stopSignals->watch(queue, [&](int signal) {
      if (++stopRequests == 1) {
        session.receive({});
        return;
      }
      lifecycle.killRunning();
      StopSignals::endNow(signal);
    });
  bool served = false;
  spawn(session.serve(), [&](std::exception_ptr) {
    served = true;
    queue.quit();
  });
  if (!served) queue.run();
  // Replies still queued for a slow reader leave before the process does.
  session.finishOutput();
  while (session.outputOpen()) queue.iterate(true);
  return 0;
}

}  // namespace velmira
