// Authorisation and routing of the tool calls an endpoint's socket accepts. Every refusal is a
// reply record; the first check that fails answers. A result the page computed under a pairing
// that changed meanwhile never reaches the host: it becomes "PAIRING_REVOKED".
#include <algorithm>

#include "agent/desktop_agent.h"
#include "agent/desktop_agent_internal.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/text.h"

namespace velmira {

using nlohmann::json;

// A project-scoped Antigravity call: the workspace folder it was bound to and that folder's
// project when the call began, compared again when the page answers.
struct DesktopAgent::Scope {
  // Holds the thread id without the prefix that antigravityScope adds, which is the key of
  // threadFolders_.
  std::string threadId;  // as the host sent it
  std::string folder;
  // Holds the workspaceProject answer when the call began, which receive compares against the
  // answer after the page replies.
  std::optional<std::string> project;
};

namespace {

// The name under which the pairing appears in the connections listing.
constexpr std::string_view kConnectionName = "Velmira Desktop";

// Checks name against kAntigravityOperations with a linear search.
bool isPermitted(std::string_view name) {
  return std::find(kAntigravityOperations.begin(), kAntigravityOperations.end(), name) !=
         kAntigravityOperations.end();
}

// Stable for one thread and operation, and different across threads for the same operation:
// the hashed text is the JSON array [thread, operation] with every "/" escaped.
std::string derivedOperationId(const std::string& thread, const std::string& operation) {
  // For thread "T" and operation "op/1", the hashed text is ["T","op\/1"], and the result is
  // "antigravity-" followed by the hex form of sha256 applied to that text's sha256.
  return "antigravity-" +
         sha256Hex(sha256(jsonSortedEscapingSlash(json::array({thread, operation}))));
}

}  // namespace

Task<json> DesktopAgent::receive(json request) {
  // A weak handle, checked with lockAnchor after each co_await. An agent destroyed while the page
  // works is then never touched.
  const auto life = anchor_.weak();
  // This check runs before any announcement, so an unpaired endpoint never marks its host loaded.
  if (!paired() || !request.is_object() || request.empty())
    co_return refusal(AgentReplyCode::ConnectionDisabled);
  const std::string* requestName = jsonMember<std::string>(request, "name");
  // The arguments must be an object. An array or a missing member gets the same refusal as a bad
  // shape.
  const json* requestArguments = jsonMember<json::object_t>(request, "arguments");
  if (requestName == nullptr || requestArguments == nullptr)
    co_return refusal(AgentReplyCode::ConnectionDisabled);
  const std::string name = *requestName;
  // A copy, because later steps erase connectionId and rewrite threadId, projectId and
  // operationId.
  json arguments = *requestArguments;

  std::optional<Scope> scope;
  if (antigravity()) {
    const std::string* client = jsonMember<std::string>(request, "client");
    if (client != nullptr && *client == kAntigravityClient &&
        (name == AgentTool::ClientReady || name == AgentTool::Connections)) {
      // Only ClientReady and Connections from the Antigravity client count as announcements. A
      // ClientReady without the client field is answered without one.
      noteHostAnnouncement();
    }
    if (name == AgentTool::ClientReady) co_return json{{"ok", true}};
    // May rewrite arguments and fill in scope. A returned value is already the refusal.
    if (auto refused = antigravityScope(name, arguments, scope)) co_return std::move(*refused);
  } else {
    const std::string* thread = jsonMember<std::string>(arguments, "threadId");
    // A thread id with the prefix that antigravityScope adds belongs to the Antigravity endpoint,
    // so the control endpoint refuses it.
    if (!arguments.empty() && thread != nullptr && thread->starts_with(kAntigravityThreadPrefix)) {
      co_return refusal(AgentReplyCode::ScopeNotAuthorized);
    }
  }

  // Connections needs no connection id, because this listing is how a host learns the id.
  if (name == AgentTool::Connections) co_return co_await connections(life);

  const std::string* given = jsonMember<std::string>(arguments, "connectionId");
  // A missing or non-string id counts as not current.
  const bool current = given != nullptr && *given == *connectionID_;
  // The id is erased even on refusal, so the page never receives it.
  arguments.erase("connectionId");
  if (!current || !execute) co_return refusal(AgentReplyCode::PairingRevoked);

  // Control connect: matchProject maps the host's project id, for example "P" with "/w", to the id
  // the page gets, for example "host-P". A missing projectId or matcher refuses.
  if (!antigravity() && name == AgentTool::Connect) {
    std::optional<std::string> directory;
    if (const std::string* reported = jsonMember<std::string>(arguments, "projectDirectory"))
      directory = *reported;
    arguments.erase("projectDirectory");
    std::optional<std::string> matched;
    if (const std::string* project = jsonMember<std::string>(arguments, "projectId");
        project != nullptr && matchProject) {
      matched = matchProject(*project, directory);
    }
    if (!matched) co_return refusal(AgentReplyCode::ProjectMatchRequired);
    arguments["projectId"] = *matched;
  }

  // These copies taken before the await let the check after it detect a reconnect, which yields a
  // different connection id.
  const std::string connection = *connectionID_;
  const std::string binding = *bindingID_;
  const Execute run = execute;  // the call keeps the callback it started with
  std::optional<json> reply;
  // Any exception from the page leaves reply empty, which becomes ExecutionFailed below.
  try {
    reply = co_await run(name, std::move(arguments), connection, binding);
  } catch (...) {
  }
  // Checked first, because nothing else may touch members of a destroyed agent.
  if (!lockAnchor(life)) co_return refusal(AgentReplyCode::ConnectionDisabled);
  if (!reply) co_return refusal(AgentReplyCode::ExecutionFailed);
  if (connectionID_ != connection || bindingID_ != binding)
    co_return refusal(AgentReplyCode::PairingRevoked);
  if (scope) {
    // For example, if "/w" changed from host-P to host-R while the page worked, the reply becomes
    // PairingRevoked.
    const auto now = workspaceProject ? workspaceProject(scope->folder) : std::nullopt;
    if (now != scope->project) co_return refusal(AgentReplyCode::PairingRevoked);
    // A thread is bound only after a connect that the page reports as connected. A reply with
    // connected false leaves the thread unbound.
    if (name == AgentTool::Connect && reply->is_object() &&
        jsonMember<bool>(*reply, "connected").value_or(false)) {
      threadFolders_[scope->threadId] = scope->folder;
    }
  }
  co_return std::move(*reply);
}

std::optional<json> DesktopAgent::antigravityScope(const std::string& name, json& arguments,
                                                   std::optional<Scope>& scope) {
  // The order matters: an unknown tool is refused before tools that need no scope are let through.
  if (!isPermitted(name)) return refusal(AgentReplyCode::InvalidTool);
  if (name == AgentTool::Connections || name == AgentTool::GlobalPlans ||
      name == AgentTool::ReadGlobalPlan) {
    return std::nullopt;
  }
  const std::string* thread = jsonMember<std::string>(arguments, "threadId");
  const std::string* project = jsonMember<std::string>(arguments, "projectId");
  // An empty thread id is refused, and so is one longer than maximumThreadIdBytes, such as the
  // test's 161-byte id.
  if (thread == nullptr || thread->empty() || thread->size() > maximumThreadIdBytes ||
      project == nullptr) {
    return refusal(AgentReplyCode::ProjectMatchRequired);
  }
  const std::string threadId = *thread;
  const std::string projectId = *project;

  std::optional<std::string> folder;
  const auto bound = threadFolders_.find(threadId);
  // Connect resolves its folder through directoryURL. Every other tool uses the folder that an
  // earlier connect bound to the thread.
  if (name == AgentTool::Connect) {
    if (const std::string* reported = jsonMember<std::string>(arguments, "projectDirectory");
        reported != nullptr && directoryURL) {
      folder = directoryURL(*reported);
    }
    arguments.erase("projectDirectory");
  } else if (bound != threadFolders_.end()) {
    folder = bound->second;
  }
  if (!folder) return refusal(AgentReplyCode::ProjectMatchRequired);

  const auto workspace = workspaceProject ? workspaceProject(*folder) : std::nullopt;
  // The projectId may come bare or prefixed. With workspace project "host-P", both "P" and
  // "host-P" pass in the tests.
  if (!workspace ||
      (*workspace != projectId && *workspace != std::string(kHostProjectPrefix) + projectId)) {
    return refusal(AgentReplyCode::ProjectMatchRequired);
  }
  // Only connect can reach this conflict, for a thread bound to one folder that asks for another.
  // Thread "T" bound to "/w" and connecting "/v" is refused here.
  if (bound != threadFolders_.end() && bound->second != *folder) {
    return refusal(AgentReplyCode::ProjectBindingConflict);
  }
  // Only a string operationId is checked and replaced. A non-string value passes to the page
  // unchanged.
  if (const std::string* operation = jsonMember<std::string>(arguments, "operationId")) {
    const std::size_t characters = graphemeCount(*operation);
    if (characters == 0 || characters > maximumOperationIdCharacters) {
      return refusal(AgentReplyCode::InvalidOperation);
    }
    std::string derived = derivedOperationId(threadId, *operation);
    arguments["operationId"] = std::move(derived);
  }
  // The page receives the prefixed thread and the workspace's form of the project, not the
  // caller's form.
  arguments["threadId"] = std::string(kAntigravityThreadPrefix) + threadId;
  arguments["projectId"] = *workspace;
  scope = Scope{threadId, *folder, workspace};
  return std::nullopt;
}

Task<json> DesktopAgent::connections(WeakOwner<DesktopAgent> life) {
  const json none = {{"ok", true}, {"connections", json::array()}};
  // Without a page, the answer is an empty listing, not a refusal.
  if (!execute) co_return none;
  const std::string connection = *connectionID_;
  const std::string library = *libraryID_;
  const std::string binding = *bindingID_;
  const Execute run = execute;
  std::optional<json> status;
  try {
    status = co_await run(std::string(AgentTool::Status), json::object(), connection, binding);
  } catch (...) {
  }
  if (!lockAnchor(life)) co_return refusal(AgentReplyCode::ConnectionDisabled);
  const bool samePairing =
      connectionID_ == connection && libraryID_ == library && bindingID_ == binding;
  // The pairing is listed only when "ok" and "enabled" are both boolean true and the ids are
  // unchanged. {"ok":"true"} lists nothing.
  if (!status || !status->is_object() || status->empty() ||
      !jsonMember<bool>(*status, "ok").value_or(false) ||
      !jsonMember<bool>(*status, "enabled").value_or(false) || !samePairing) {
    co_return none;
  }
  co_return json{{"ok", true},
                 {"connections", json::array({{{"connectionId", connection},
                                               {"name", kConnectionName},
                                               {"libraryId", library},
                                               {"state", "paired"}}})}};
}

void DesktopAgent::noteHostAnnouncement() {
  // hostLoadChanged is told only on a change, never on a repeated announcement.
  if (!hostLoaded_) {
    hostLoaded_ = true;
    if (auto told = hostLoadChanged) told(true);
  }
  // Each announcement restarts the timer, so the host stays loaded for hostLoadedFor after the
  // latest announcement.
  if (hostExpiry_) queue_.cancel(*hostExpiry_);
  // Cancelled by disconnect and by the destructor, so `this` is alive whenever it fires.
  hostExpiry_ = queue_.after(hostLoadedFor, [this] {
    // The handle is cleared before the callback runs, so the callback sees no pending expiry.
    hostExpiry_.reset();
    hostLoaded_ = false;
    if (auto told = hostLoadChanged) told(false);
  });
}

}  // namespace velmira
