// The companion's JSON-RPC link to one `codex app-server` child: requests with integer ids from
// 1, each answered, failed by a 40 s timer or failed when the link ends, whichever comes first;
// the child's own requests are answered at once and grant nothing; notifications go to one
// callback. One link per child: a stopped link is never restarted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/child_process.h"
#include "common/json_line_child.h"
#include "common/main_queue.h"
#include "common/task.h"

namespace velmira {

class CandidateLifecycle;

class TavikCodexRPC : public std::enable_shared_from_this<TavikCodexRPC> {
 public:
  using Notification = std::function<void(const std::string& method, const nlohmann::json& params)>;

  static constexpr Duration kCallTimeout = std::chrono::seconds(40);
  // Output held ahead of the last consumed line feed, counted before the chunk is split.
  static constexpr std::size_t kOutputCap = 8'388'608;

  // `lifecycle` (may be null in tests) records the child's start and end.
  TavikCodexRPC(MainQueue& queue, CandidateLifecycle* lifecycle);
  // Fails waiting calls; does not signal the child.
  ~TavikCodexRPC();
  TavikCodexRPC(const TavikCodexRPC&) = delete;
  TavikCodexRPC& operator=(const TavikCodexRPC&) = delete;

  // Set before launch(); called on the main queue with "params" (an empty object when missing
  // or not an object).
  void setNotification(Notification notification) { notification_ = std::move(notification); }
  // Called once, on the main queue, when the link has ended: the child is gone and its last
  // output has been read, or the link stopped (by stop(), an output overflow or a broken input).
  // Set before launch().
  void setEnded(std::function<void()> ended) { ended_ = std::move(ended); }

  // Starts the child with exactly `environment`, standard error drained and dropped. Throws
  // std::system_error when it cannot be started.
  void launch(const std::filesystem::path& executable, std::vector<std::string> arguments,
              std::map<std::string, std::string> environment,
              const std::filesystem::path& workingFolder);

  // The answer's "result" object. Fails with CreationError: the link stopped (not running when
  // written), timed out, refused (no object "result"), interrupted (the child ended or the link
  // stopped while waiting); or with the write's std::system_error.
  Task<nlohmann::json> call(std::string method, nlohmann::json params);
  // The handshake: "initialize" with the companion's client information (the answer is not
  // examined), then, unless `cancelled` answers true, the notification "initialized".
  Task<void> handshake(std::function<bool()> cancelled);
  // Writes one message line. Throws CreationError when the child is not running, or the write's
  // std::system_error.
  void send(const nlohmann::json& message);

  // Consumes a chunk of the child's standard output.
  void ingest(std::string_view chunk);
  // Ends the link: no more output is read, standard input is closed, the child gets SIGTERM,
  // waiting calls fail. The child's exit is still recorded when it comes.
  void stop();
  // Fails every waiting call with the interrupted text.
  void finish();

  // Launched, not stopped, and the child not yet reaped.
  bool running() const;
  pid_t pid() const;
  // The child has been launched and not yet reaped (also after stop()).
  bool childAlive() const { return link_->process() && link_->process()->running(); }

 private:
  OneShot<nlohmann::json> request(std::string method, nlohmann::json params);
  std::optional<nlohmann::json> answerServerRequest(const std::string& method);
  void childExited(const ExitStatus& status);

  CandidateLifecycle* lifecycle_;
  std::shared_ptr<JsonLineChild> link_;
  std::int64_t nextID_ = 0;
  Notification notification_;
  std::function<void()> ended_;
  bool stopped_ = false;
  bool exited_ = false;
  bool outputEnded_ = false;
};

}  // namespace velmira
