// The server side of the agent socket: one listening Unix-domain socket, served by the socket
// layer's event thread, and for every connection from a process of the same user one request
// handed to `receive`.
//
// Requests are read without blocking, so a client that stalls holds a descriptor, not a thread.
// A request is given up (closed without a reply) when 35 s pass without a byte, or when it is
// not complete within requestLimit of the accept: a client trickling bytes cannot hold it longer.
//
// Each admitted connection gets exactly one reply: the one its completion carries, or, when
// none comes within the response deadline, {"ok":false,"error":"REQUEST_TIMED_OUT",
// "retrySameOperation":true}. While it waits, a space is sent every heartbeat interval so the
// client's receive time-out never fires. Heartbeats and replies are sent without blocking; the
// rest of a reply the socket cannot take at once goes out as the client drains it, and 35 s
// without progress end the connection. A connection from another user is closed before a byte
// is read or written; an unreadable request is closed without a reply.
#pragma once

#include <chrono>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/agent_socket_queue.h"
#include "common/agent_protocol.h"
#include "common/agent_wire.h"
#include "common/main_queue.h"
#include "common/unique_fd.h"

namespace velmira {

// Test seams of the listener; the application uses the defaults.
struct AgentListenerEnvironment {
  std::shared_ptr<AgentSocketTimers> timers;  // null: the process's timer thread
};

class DesktopAgentListener {
 public:
  static constexpr std::chrono::seconds defaultHeartbeatInterval{10};
  static constexpr std::chrono::seconds defaultResponseDeadline{120};
  // The listen queue: the system's largest, so that a burst of clients waits in the kernel's
  // queue instead of being held in connect until the queue has room. The kernel caps a larger
  // request at its own maximum (net.core.somaxconn), so asking for the most is enough.
  static constexpr int backlog = std::numeric_limits<int>::max();
  // Receive time-out: counted from a connection's last byte (from the accept before the first).
  static constexpr std::chrono::seconds receiveTimeout = DesktopAgentWire::socketTimeout;
  // The whole request line must have arrived within this much of the accept.
  static constexpr std::chrono::seconds requestLimit{60};

  // Call exactly once, from any thread, with the reply object. Later calls do nothing.
  using Completion = std::function<void(nlohmann::json reply)>;
  // Called on the socket layer's event thread once per admitted request; must not block: other
  // connections wait while it runs.
  using Receive = std::function<void(nlohmann::json request, Completion completion)>;

  using Environment = AgentListenerEnvironment;

  // Binds `path` (private from its first moment, see listenPrivately) and starts serving it.
  // Throws std::system_error with AgentWireError::fileReadInvalidFileName for an unusable path
  // and fileWriteUnknown when the socket cannot be made, bound (also when an item already
  // exists there), listened on or watched; the text then names the step and the system's
  // reason. Nothing is left at `path` after a failure.
  DesktopAgentListener(std::string path, Duration heartbeatInterval, Duration responseDeadline,
                       Receive receive, Environment environment = {});
  // Stops, as stop() does.
  ~DesktopAgentListener();
  DesktopAgentListener(const DesktopAgentListener&) = delete;
  DesktopAgentListener& operator=(const DesktopAgentListener&) = delete;

  // Stops accepting, closes the listening socket and removes the socket file. Connections
  // accepted before are still read and still get their replies. Idempotent.
  void stop();

  const std::string& path() const { return path_; }

  // The fixed time-out reply.
  static nlohmann::json timeoutReply();

  struct Shared;     // what every connection of this listener shares
  struct Accepting;  // the listening socket, shared with its event callback

 private:
  std::string path_;
  std::shared_ptr<Accepting> accepting_;
};

}  // namespace velmira
