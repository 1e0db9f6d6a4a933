// Framing of the agent socket protocol: one JSON object per message, ended by a newline, over a
// Unix-domain stream socket. Built into the application (the socket server reads requests and
// writes replies with it) and into the project MCP server, whose one client is request().
//
// A connection carries one request and one reply. While a reply is pending the server may send
// single spaces as heartbeats; they are white space in front of the object and read as such.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "common/main_queue.h"

namespace velmira {

// Failures of the socket layer. Callers treat them alike (drop the connection, answer a fixed
// failure text); the codes say where it failed. Thrown as std::system_error, and as
// AgentWireCallFailed (below) where a system call failed.
enum class AgentWireError {
  fileReadUnknown = 256,          // receive returned 0 or failed (closed, time-out, interrupted)
  fileReadInvalidFileName = 258,  // socket path empty, holding a NUL, or too long to reach
  fileReadCorruptFile = 259,      // bytes after the newline, or the top-level value is an array
  fileReadNoSuchFile = 260,       // connect failed: no socket file, nobody listening, refused
  fileReadTooLarge = 263,         // more than maximumBytes gathered without a newline
  fileWriteUnknown = 512,         // a send returned 0 or failed; bytes already sent stay sent
  fileWriteOutOfSpace = 640,      // serialised body longer than maximumBytes; nothing was sent
  jsonUnreadable = 3840,          // the line is not JSON (a bare scalar, invalid UTF-8, ...)
  jsonUnwritable = 3841,          // the value is not an object or holds invalid UTF-8
};

// The "client" value of the requests that the project MCP server sends on behalf of Google
// Antigravity; the application's endpoint reads it.
inline constexpr std::string_view kAntigravityClient = "velmira-antigravity";

// Thrown by request() when the process at the other end of the socket belongs to another user:
// such a peer (at a path a host was told by someone else) must neither receive a call nor be
// able to answer one.
struct AgentPeerRefused : std::runtime_error {
  AgentPeerRefused() : std::runtime_error("agent socket peer is another user") {}
};

const std::error_category& agentWireCategory();
std::error_code make_error_code(AgentWireError error);

// A failed system call of the wire: its code says where (callers treat the codes alike), and
// the call, what it acted on and the system's errno are kept for whoever reads the error
// ("connect /path: Connection refused: nothing listens on the agent socket").
struct AgentWireCallFailed : std::system_error {
  AgentWireCallFailed(AgentWireError where, const std::string& call, int osError)
      : std::system_error(make_error_code(where),
                          call + ": " + std::generic_category().message(osError)),
        osError(osError) {}
  int osError;
};

// Static members only; no state, so every function may run on any thread at once.
class DesktopAgentWire {
 public:
  DesktopAgentWire() = delete;

  // Caps the serialised body a writer sends and the bytes a reader gathers.
  static constexpr std::size_t maximumBytes = 4'194'304;
  static constexpr std::size_t receiveChunk = 16'384;
  // Bounds each blocking receive and each blocking send separately.
  static constexpr std::chrono::seconds socketTimeout{35};
  // The longest path address() makes a direct address of; request() reaches a longer one
  // through its folder.
  static constexpr std::size_t maximumPathBytes = 103;

  // The socket address of `path`; `length` receives the size to pass to bind or connect.
  // Throws fileReadInvalidFileName for an empty path (Linux would make it abstract, without
  // file permissions), a path with a NUL byte, or one longer than maximumPathBytes.
  static sockaddr_un address(std::string_view path, socklen_t* length = nullptr);

  // Sets the receive and send time-outs of a connected socket; failures are ignored.
  // `timeout` exists for tests; everything else uses the default.
  static void configure(int fd, Duration timeout = socketTimeout);

  // Reads one message. Throws AgentWireError (see the enum) on any failure. Never closes `fd`.
  static nlohmann::json read(int fd);

  // Writes one message: compact JSON (every "/" as "\/"), then a newline. Sends never raise
  // SIGPIPE. Throws AgentWireError on failure. Never closes `fd`.
  static void write(const nlohmann::json& object, int fd);

  // One client exchange on a new connection: configure, connect (a path longer than a socket
  // address holds through its folder, see UnixSocketPlace), check that the peer runs as
  // our effective user (SO_PEERCRED), write `object`, read the reply, close. Throws the wire's
  // errors, or AgentPeerRefused with nothing written. The descriptor is closed on every path; a
  // request is never resent.
  static nlohmann::json request(const nlohmann::json& object, std::string_view socketPath,
                                Duration timeout = socketTimeout);

  // The receiving side of read(), fed one receive at a time, for a server that reads without
  // blocking. Not thread-safe; one per connection.
  class Reader {
   public:
    // True once more than maximumBytes have gathered without a newline: the next receive must
    // not happen, and the read fails with fileReadTooLarge.
    bool full() const { return gathered_.size() > maximumBytes; }
    // Takes the bytes of one receive. Returns the message once its newline has arrived; throws
    // fileReadCorruptFile when bytes follow the newline in the same receive, and decode()'s
    // errors for the line. Nothing may be added after a message.
    std::optional<nlohmann::json> add(std::string_view received);

   private:
    std::string gathered_;
  };

  // The pure framing steps of read() and write().
  // decode: the bytes before the newline → the object, or throws jsonUnreadable /
  // fileReadCorruptFile. encode: the object → body plus newline, or throws jsonUnwritable /
  // fileWriteOutOfSpace.
  static nlohmann::json decode(std::string_view line);
  static std::string encode(const nlohmann::json& object);
};

}  // namespace velmira

template <>
struct std::is_error_code_enum<velmira::AgentWireError> : std::true_type {};
