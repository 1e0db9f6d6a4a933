// What the application and the companion rely on in `codex app-server`: the method and
// notification names, and the framing.
//
// Framing, both directions: one JSON object per line, ended by byte 10. Messages carry no
// "jsonrpc" member. Request ids are integers counting up. A reply carries "result" or "error";
// error code -32601 means the method is not supported. Requests that the CLI sends to its
// client (approvals, permissions, user input, anything else) carry an "id" and a "method".
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace velmira::codex {

// Requests of the client.
inline constexpr std::string_view kInitialize = "initialize";
inline constexpr std::string_view kProjectList = "project/list";
inline constexpr std::string_view kConfigRead = "config/read";
inline constexpr std::string_view kConfigValueWrite = "config/value/write";
inline constexpr std::string_view kPluginInstall = "plugin/install";
inline constexpr std::string_view kAccountRead = "account/read";
inline constexpr std::string_view kAccountLoginStart = "account/login/start";
inline constexpr std::string_view kAccountLogout = "account/logout";
inline constexpr std::string_view kThreadStart = "thread/start";
inline constexpr std::string_view kTurnStart = "turn/start";

// Notification of the client, sent once "initialize" has been answered.
inline constexpr std::string_view kInitialized = "initialized";

// That notification as every client of the CLI sends it: without "params", the form the CLI's
// own schema gives (it takes an empty "params" too).
inline nlohmann::json initializedNotification() { return {{"method", kInitialized}}; }

// Notifications of the server.
inline constexpr std::string_view kAccountUpdated = "account/updated";
inline constexpr std::string_view kAccountLoginCompleted = "account/login/completed";
inline constexpr std::string_view kThreadTokenUsageUpdated = "thread/tokenUsage/updated";
inline constexpr std::string_view kItemAgentMessageDelta = "item/agentMessage/delta";
inline constexpr std::string_view kItemCompleted = "item/completed";
inline constexpr std::string_view kTurnCompleted = "turn/completed";

// The error code of a method the server (or client) does not support.
inline constexpr int kMethodNotFound = -32601;

// Command-line words and the CLI's home variable.
inline constexpr std::string_view kAppServer = "app-server";
inline constexpr std::string_view kStdioFlag = "--stdio";
inline constexpr std::string_view kConfigFlag = "-c";
inline constexpr std::string_view kCodexHomeVariable = "CODEX_HOME";

}  // namespace velmira::codex
