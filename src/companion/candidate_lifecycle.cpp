#include "companion/candidate_lifecycle.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "common/creation_error.h"
#include "common/json.h"
#include "common/main_queue.h"
#include "common/shared_settings.h"
#include "common/small_file.h"
#include "companion/companion_texts.h"

namespace velmira {
namespace {

using companion_text::kCannotCreateLifecycleFile;
using companion_text::kInvalidLifecycleFile;
constexpr const char* kLogName = "native.jsonl";

// A pidfd is readable once its process has ended (reaped or not); a pid reused since then
// belongs to another process and is never looked at.
bool running(const SharedFd& pidfd) {
  pollfd p{pidfd->get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n == 0;
}

bool anyRunning(const std::vector<SharedFd>& processes) {
  for (const auto& p : processes) {
    if (running(p)) return true;
  }
  return false;
}

}  // namespace

std::string lifecycleUTCNow() { return iso8601(systemWallClock().now(), true); }

// The main queue's clock counts the system's monotonic uptime.
std::uint64_t lifecycleMonotonicNs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

CandidateLifecycle& CandidateLifecycle::shared() {
  static CandidateLifecycle lifecycle;
  return lifecycle;
}

void CandidateLifecycle::configure(const std::filesystem::path& file) {
  const std::string& text = file.native();
  if (text.empty() || text[0] != '/' || file.filename() != kLogName) {
    throw CreationError(kInvalidLifecycleFile);
  }
  const std::filesystem::path parent = file.parent_path();
  char* resolved = ::realpath(parent.c_str(), nullptr);
  const bool sameParent = resolved && parent.native() == resolved;
  std::free(resolved);
  struct stat st {};
  if (!sameParent || ::lstat(file.c_str(), &st) == 0) throw CreationError(kInvalidLifecycleFile);

  try {
    createPrivateFile(file);
  } catch (const FileStepError&) {
    throw CreationError(kCannotCreateLifecycleFile);
  }
  std::lock_guard guard(lock_);
  file_ = file;
}

std::optional<std::filesystem::path> CandidateLifecycle::file() const {
  std::lock_guard guard(lock_);
  return file_;
}

nlohmann::json CandidateLifecycle::event(const std::string& name, const nlohmann::json& fields) {
  std::lock_guard guard(lock_);
  nlohmann::json record = {
      {"event", name},
      {"role", "native"},
      {"pid", static_cast<std::int32_t>(::getpid())},
      {"utc", lifecycleUTCNow()},
      {"monotonicNs", lifecycleMonotonicNs()},
  };
  if (fields.is_object()) {
    for (const auto& [key, value] : fields.items()) record[key] = value;
  }
  append(record);
  return record;
}

void CandidateLifecycle::append(const nlohmann::json& record) {
  if (!file_) return;
  const std::string line = jsonSortedEscapingSlash(record) + "\n";
  // A log replaced by a link or a FIFO after start-up is not written; a removed one is not
  // recreated; the log never stops the session.
  try {
    if (const auto fd = openForAppending(*file_)) (void)tryWriteAll(fd->get(), line);
  } catch (const FileStepError&) {
    // Nothing to record the failure in.
  }
}

void CandidateLifecycle::processStarted(pid_t pid, int pidfd) {
  const int copy = ::fcntl(pidfd, F_DUPFD_CLOEXEC, 0);
  if (copy >= 0) {
    std::lock_guard guard(lock_);
    owned_[pid] = makeSharedFd(UniqueFd(copy));
    exitLogged_.erase(pid);
  }
  event("process_start", {{"targetPid", static_cast<std::int32_t>(pid)},
                          {"pgid", static_cast<std::int32_t>(::getpgid(pid))},
                          {"reason", "official-runtime"}});
}

void CandidateLifecycle::processExited(pid_t pid, int exitCode) {
  {
    std::lock_guard guard(lock_);
    exitLogged_.insert(pid);
  }
  event("process_exit", {{"targetPid", static_cast<std::int32_t>(pid)},
                         {"exitCode", exitCode},
                         {"basis", "termination-callback"}});
}

bool CandidateLifecycle::settled(const std::vector<std::pair<pid_t, SharedFd>>& children) const {
  std::lock_guard guard(lock_);
  for (const auto& [pid, fd] : children)
    if (running(fd) || !exitLogged_.count(pid)) return false;
  return true;
}

Task<nlohmann::json> CandidateLifecycle::drain(MainQueue& queue) {
  std::vector<SharedFd> processes;
  // The children whose end is not logged yet. One counts as stopped once it has ended and its
  // termination callback, which runs on the main queue after the kernel reports the end, has
  // logged "process_exit" (a child told to stop just now may already have ended, unlogged): so
  // the drain's own record comes after every child's end.
  std::vector<std::pair<pid_t, SharedFd>> watched;
  {
    std::lock_guard guard(lock_);
    for (const auto& [pid, fd] : owned_) {
      processes.push_back(fd);
      if (!exitLogged_.count(pid)) watched.emplace_back(pid, fd);
    }
  }
  if (!settled(watched)) {
    auto deadline = queue.now() + kDrainGrace;
    while (!settled(watched) && queue.now() < deadline) co_await sleepFor(queue, kDrainPoll);
    for (const auto& [pid, fd] : watched) {
      if (running(fd)) ::syscall(SYS_pidfd_send_signal, fd->get(), SIGKILL, nullptr, 0);
    }
    deadline = queue.now() + kDrainAfterKill;
    while (!settled(watched) && queue.now() < deadline) co_await sleepFor(queue, kDrainPoll);
  }
  co_return event("owned_runtime_stopped", {{"confirmed", !anyRunning(processes)}});
}

void CandidateLifecycle::killRunning() {
  std::vector<SharedFd> processes;
  {
    std::lock_guard guard(lock_);
    for (const auto& [pid, fd] : owned_) processes.push_back(fd);
  }
  for (const auto& p : processes) {
    if (running(p)) ::syscall(SYS_pidfd_send_signal, p->get(), SIGKILL, nullptr, 0);
  }
}

}  // namespace velmira
