// The companion's lifecycle log ("native.jsonl", one JSON record per line, evidence for whoever
// inspects a session afterwards) and its table of every Codex CLI process it started, which the
// stop sequence drains.
//
// Thread-safe: termination callbacks may call processExited() from any thread. One lock makes
// each append and each change or copy of the table atomic; it is never held while waiting.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/main_queue.h"
#include "common/task.h"
#include "common/unique_fd.h"

namespace velmira {

class CandidateLifecycle {
 public:
  // Grace period of drain() before SIGKILL, the wait after it, and the polling step.
  static constexpr Duration kDrainGrace = std::chrono::seconds(5);
  static constexpr Duration kDrainAfterKill = std::chrono::seconds(2);
  static constexpr Duration kDrainPoll = std::chrono::milliseconds(50);

  CandidateLifecycle() = default;
  CandidateLifecycle(const CandidateLifecycle&) = delete;
  CandidateLifecycle& operator=(const CandidateLifecycle&) = delete;

  // The process-wide log and table of velmira-ai-stdio.
  static CandidateLifecycle& shared();

  // Checks and creates the log: an absolute path named "native.jsonl" whose parent has no
  // symbolic link in its path and where nothing exists yet ("Invalid lifecycle file."), created
  // empty, 0600, exclusively and without following a link ("Cannot create lifecycle file.").
  // Throws CreationError. Called once, at start-up.
  void configure(const std::filesystem::path& file);
  std::optional<std::filesystem::path> file() const;

  // Builds the record {"event", "role": "native", "pid", "utc", "monotonicNs"} with `fields`
  // merged over it (a field named like a base key replaces it), appends it when configured and
  // answers it. Never fails: a log that cannot be written simply gets no line.
  nlohmann::json event(const std::string& name,
                       const nlohmann::json& fields = nlohmann::json::object());

  // Registers a launched Codex child by its pidfd (duplicated here, so the caller keeps its own)
  // and logs "process_start". Holding the pidfd means a reused pid is never taken for the child.
  void processStarted(pid_t pid, int pidfd);
  // Logs "process_exit" with the child's termination status; the table is not changed.
  void processExited(pid_t pid, int exitCode);

  // Waits up to kDrainGrace (polling every kDrainPoll on `queue`'s clock) for every registered
  // child to end and have its end logged (processExited), SIGKILLs the survivors, waits up to
  // kDrainAfterKill more, and answers the logged "owned_runtime_stopped" record, "confirmed"
  // true when none is running any more.
  // Main thread only; never throws.
  Task<nlohmann::json> drain(MainQueue& queue);
  // SIGKILLs every registered child still running, without waiting or logging: for a
  // companion that must end at once and should leave no Codex child behind.
  void killRunning();

 private:
  void append(const nlohmann::json& record);
  // Every one of `children` has ended and had its end logged.
  bool settled(const std::vector<std::pair<pid_t, SharedFd>>& children) const;

  mutable std::mutex lock_;
  std::optional<std::filesystem::path> file_;
  std::map<pid_t, SharedFd> owned_;
  // Children whose end has been logged ("process_exit").
  std::set<pid_t> exitLogged_;
};

// The record's time forms: UTC with milliseconds ("2026-01-31T09:15:02.347Z") and the monotonic
// uptime clock in nanoseconds.
std::string lifecycleUTCNow();
std::uint64_t lifecycleMonotonicNs();

}  // namespace velmira
