// The project server's side of the agent socket: one exchange per call over the framing of
// DesktopAgentWire, sent only to an application of the same user.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/agent_wire.h"

namespace velmira {

// Thrown when the process at the other end of the socket belongs to another user. The socket
// folder lies under /tmp, so another local user could have created it first and listen there;
// such a peer must neither receive a tool call nor be able to answer one.
struct AgentPeerRefused : std::runtime_error {
  AgentPeerRefused() : std::runtime_error("agent socket peer is another user") {}
};

// Sends `object` to the socket at `socketPath` and returns the reply object: configure,
// connect, check the peer's user id (SO_PEERCRED) against ours, write, read, close. Throws the
// wire's errors or AgentPeerRefused; nothing is written to a refused peer.
nlohmann::json sameUserAgentRequest(const nlohmann::json& object, std::string_view socketPath,
                                    Duration timeout = DesktopAgentWire::socketTimeout);

}  // namespace velmira
