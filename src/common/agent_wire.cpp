#include "common/agent_wire.h"

#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "common/json.h"
#include "common/peer_credentials.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/unix_socket_address.h"

namespace velmira {
namespace {

class AgentWireCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "agent-wire"; }
  std::string message(int code) const override {
    switch (static_cast<AgentWireError>(code)) {
      case AgentWireError::fileReadUnknown:
        return "the agent socket could not be read";
      case AgentWireError::fileReadInvalidFileName:
        return "the agent socket path is not usable";
      case AgentWireError::fileReadCorruptFile:
        return "the agent message is malformed";
      case AgentWireError::fileReadNoSuchFile:
        return "nothing listens on the agent socket";
      case AgentWireError::fileReadTooLarge:
        return "the agent message is too large";
      case AgentWireError::fileWriteUnknown:
        return "the agent socket could not be written";
      case AgentWireError::fileWriteOutOfSpace:
        return "the agent message is too large to send";
      case AgentWireError::jsonUnreadable:
        return "the agent message is not JSON";
      case AgentWireError::jsonUnwritable:
        return "the agent message cannot be serialised";
    }
    return "agent socket failure";
  }
};

[[noreturn]] void fail(AgentWireError error) { throw std::system_error(make_error_code(error)); }

// The failed call's errno kept, as read right after it.
[[noreturn]] void failCall(AgentWireError error, const std::string& call) {
  throw AgentWireCallFailed(error, call, errno);
}

}  // namespace

const std::error_category& agentWireCategory() {
  static const AgentWireCategory category;
  return category;
}

std::error_code make_error_code(AgentWireError error) {
  return {static_cast<int>(error), agentWireCategory()};
}

sockaddr_un DesktopAgentWire::address(std::string_view path, socklen_t* length) {
  static_assert(sizeof(sockaddr_un::sun_path) > maximumPathBytes);
  socklen_t size = 0;
  const auto address = unixSocketAddress(path, maximumPathBytes, size);
  if (!address) fail(AgentWireError::fileReadInvalidFileName);
  if (length != nullptr) *length = size;
  return *address;
}

void DesktopAgentWire::configure(int fd, Duration timeout) {
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval value{};
  value.tv_sec = static_cast<time_t>(micros / 1'000'000);
  value.tv_usec = static_cast<suseconds_t>(micros % 1'000'000);
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value);
}

nlohmann::json DesktopAgentWire::decode(std::string_view line) {
  auto value = parseJsonContainer(line);
  if (!value) fail(AgentWireError::jsonUnreadable);
  if (!value->is_object()) fail(AgentWireError::fileReadCorruptFile);
  return std::move(*value);
}

std::string DesktopAgentWire::encode(const nlohmann::json& object) {
  if (!object.is_object()) fail(AgentWireError::jsonUnwritable);
  std::string body = jsonSortedEscapingSlash(object);
  if (!isValidUtf8(body)) fail(AgentWireError::jsonUnwritable);
  if (body.size() > maximumBytes) fail(AgentWireError::fileWriteOutOfSpace);
  body += '\n';
  return body;
}

std::optional<nlohmann::json> DesktopAgentWire::Reader::add(std::string_view received) {
  const auto newline = received.find('\n');
  gathered_.append(received.substr(0, newline));
  if (newline == std::string_view::npos) return std::nullopt;
  if (newline != received.size() - 1) fail(AgentWireError::fileReadCorruptFile);
  return decode(gathered_);
}

nlohmann::json DesktopAgentWire::read(int fd) {
  Reader reader;
  std::vector<char> chunk(receiveChunk);
  for (;;) {
    // Tested before each receive, so a line whose newline arrives in a receive that began at
    // the cap is still accepted: the largest message a writer makes always gets through.
    if (reader.full()) fail(AgentWireError::fileReadTooLarge);
    const ssize_t received = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (received < 0) failCall(AgentWireError::fileReadUnknown, "receive");
    if (received == 0) fail(AgentWireError::fileReadUnknown);
    if (auto message = reader.add({chunk.data(), static_cast<std::size_t>(received)})) {
      return std::move(*message);
    }
  }
}

void DesktopAgentWire::write(const nlohmann::json& object, int fd) {
  const std::string message = encode(object);
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0) failCall(AgentWireError::fileWriteUnknown, "send");
    if (n == 0) fail(AgentWireError::fileWriteUnknown);
    sent += static_cast<std::size_t>(n);
  }
}

nlohmann::json DesktopAgentWire::request(const nlohmann::json& object, std::string_view socketPath,
                                         Duration timeout) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) failCall(AgentWireError::fileReadUnknown, "socket");
  configure(fd.get(), timeout);
  // A path longer than an address holds (a long home) is reached through its folder.
  std::optional<UnixSocketPlace> place;
  try {
    place.emplace(std::filesystem::path(std::string(socketPath)), "agent socket");
  } catch (const std::system_error& error) {
    errno = error.code().value();
    failCall(errno == ENAMETOOLONG ? AgentWireError::fileReadInvalidFileName
                                   : AgentWireError::fileReadNoSuchFile,
             "open the folder of " + std::string(socketPath));
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&place->address()), place->length()) !=
      0) {
    failCall(AgentWireError::fileReadNoSuchFile, "connect " + std::string(socketPath));
  }
  if (!peerIsUser(fd.get(), ::geteuid())) throw AgentPeerRefused();
  write(object, fd.get());
  return read(fd.get());
}

}  // namespace velmira
