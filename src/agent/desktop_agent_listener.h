// The server side of the agent socket: one listening Unix-domain socket, an accept thread, and
// for every connection from a process of the same user one request handed to `receive`.
//
// Each admitted connection gets exactly one reply: the one its completion carries, or, when
// none comes within the response deadline, {"ok":false,"error":"REQUEST_TIMED_OUT",
// "retrySameOperation":true}. While it waits, a space is sent every heartbeat interval so the
// client's receive time-out never fires. A connection from another user is closed before a byte
// is read or written; an unreadable request is closed without a reply.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "agent/agent_protocol.h"
#include "agent/agent_socket_queue.h"
#include "common/agent_wire.h"
#include "common/main_queue.h"
#include "common/unique_fd.h"

namespace velmira {

// Test seams of the listener; the application uses the defaults.
struct AgentListenerEnvironment {
  Duration socketTimeout = DesktopAgentWire::socketTimeout;
  std::shared_ptr<AgentSocketTimers> timers;  // null: the process's timer thread
};

class DesktopAgentListener {
 public:
  static constexpr std::chrono::seconds defaultHeartbeatInterval{10};
  static constexpr std::chrono::seconds defaultResponseDeadline{120};
  static constexpr int backlog = 8;

  // Call exactly once, from any thread, with the reply object. Later calls do nothing.
  using Completion = std::function<void(nlohmann::json reply)>;
  // Called on a worker thread once per admitted request; must not block for long.
  using Receive = std::function<void(nlohmann::json request, Completion completion)>;

  using Environment = AgentListenerEnvironment;

  // Binds `path` (mode 0600) and starts serving it. Throws std::system_error with
  // AgentWireError::fileReadInvalidFileName for an unusable path and fileWriteUnknown when the
  // socket cannot be made, bound (also when a file already exists there), or listened on.
  DesktopAgentListener(std::string path, Duration heartbeatInterval, Duration responseDeadline,
                       Receive receive, Environment environment = {});
  // Stops, as stop() does.
  ~DesktopAgentListener();
  DesktopAgentListener(const DesktopAgentListener&) = delete;
  DesktopAgentListener& operator=(const DesktopAgentListener&) = delete;

  // Wakes and joins the accept thread, closes the listening socket and removes the socket file.
  // Connections accepted before still get their replies. Idempotent.
  void stop();

  const std::string& path() const { return path_; }

  // The fixed time-out reply.
  static nlohmann::json timeoutReply();

  struct Shared;  // what the accept thread and the connection steps share

 private:
  void acceptConnections();

  std::string path_;
  UniqueFd descriptor_;
  std::atomic<bool> stopping_ = false;
  std::shared_ptr<const Shared> shared_;
  std::thread acceptThread_;
};

}  // namespace velmira
