/*
 * Performs one request-and-reply exchange over a Unix stream socket, and checks the peer's user
 * before anything is written.
 */
#include "mcp/agent_client.h"

#include <sys/socket.h>
#include <unistd.h>

#include "common/peer_credentials.h"
#include "common/unique_fd.h"

namespace velmira {

nlohmann::json sameUserAgentRequest(const nlohmann::json& object, std::string_view socketPath,
                                    Duration timeout) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::system_error(AgentWireError::fileReadUnknown);
  DesktopAgentWire::configure(fd.get(), timeout);
  socklen_t length = 0;
  const sockaddr_un target = DesktopAgentWire::address(socketPath, &length);
  // Every connect failure, whatever errno it leaves, is reported as fileReadNoSuchFile.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), length) != 0) {
    throw std::system_error(AgentWireError::fileReadNoSuchFile);
  }
  // The check comes before the write, so a refused peer receives no byte; the descriptor closes as
  // fd leaves scope.
  if (!peerIsUser(fd.get(), ::geteuid())) throw AgentPeerRefused();
  DesktopAgentWire::write(object, fd.get());
  return DesktopAgentWire::read(fd.get());
}

}  // namespace velmira
