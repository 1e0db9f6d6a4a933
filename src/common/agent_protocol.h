// Names and codes of the agent socket protocol that the endpoints read and answer with.
#pragma once

#include <array>
#include <string_view>

#include "common/agent_wire.h"  // kAntigravityClient, which both ends of the socket use

namespace velmira {

// The "error" of a refusal record {"ok": false, "error": code}.
namespace AgentReplyCode {
inline constexpr std::string_view ConnectionDisabled = "CONNECTION_DISABLED";
inline constexpr std::string_view InvalidTool = "INVALID_TOOL";
inline constexpr std::string_view ScopeNotAuthorized = "SCOPE_NOT_AUTHORIZED";
inline constexpr std::string_view ProjectMatchRequired = "PROJECT_MATCH_REQUIRED";
inline constexpr std::string_view ProjectBindingConflict = "PROJECT_BINDING_CONFLICT";
inline constexpr std::string_view InvalidOperation = "INVALID_OPERATION";
inline constexpr std::string_view PairingRevoked = "PAIRING_REVOKED";
inline constexpr std::string_view ExecutionFailed = "EXECUTION_FAILED";
inline constexpr std::string_view RequestTimedOut = "REQUEST_TIMED_OUT";
}  // namespace AgentReplyCode

// Messages of the DesktopError values connect throws.
namespace AgentMessage {
inline constexpr std::string_view ConnectionFailed = "AGENT_CONNECTION_FAILED";
inline constexpr std::string_view PairingRevoked = "PAIRING_REVOKED";
}  // namespace AgentMessage

namespace AgentTool {
inline constexpr std::string_view ClientReady = "antigravity_client_ready";
inline constexpr std::string_view Connections = "tavik_connections";
inline constexpr std::string_view Connect = "tavik_connect";
inline constexpr std::string_view Status = "tavik_status";
inline constexpr std::string_view GlobalPlans = "tavik_global_plans";
inline constexpr std::string_view ReadGlobalPlan = "tavik_read_global_plan";
}  // namespace AgentTool

// Prefix of Antigravity thread ids as the page sees them.
inline constexpr std::string_view kAntigravityThreadPrefix = "antigravity:";
// Prefix of the page's project ids.
inline constexpr std::string_view kHostProjectPrefix = "host-";

// The tools the Antigravity agent lets through; any other name is refused "INVALID_TOOL".
inline constexpr std::array<std::string_view, 13> kAntigravityOperations = {
    "tavik_global_plans",
    "tavik_read_global_plan",
    "tavik_connections",
    "tavik_connect",
    "tavik_project_context",
    "tavik_provide",
    "tavik_sources",
    "tavik_locate",
    "tavik_read_plan_file",
    "tavik_read_skill_file",
    "tavik_workflow_step",
    "tavik_record_outcome",
    "tavik_audit"};

}  // namespace velmira
