// The page bridge and the operation dispatcher.
#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include "app/bridge_arguments.h"
#include "app/desktop.h"
#include "common/desktop_error.h"
#include "common/text.h"
#include "common/uuid.h"

namespace velmira {

using nlohmann::json;

namespace {

// What the page needs to finish saving and to withdraw its instructions during a quit.
constexpr std::array<std::string_view, 22> kAllowedWhileQuitting = {
    "permission",
    "same-entry",
    "file-version",
    "read-file",
    "read-original-batch",
    "manifest-index",
    "manifest-history-groups",
    "manifest-history-open",
    "manifest-history-release",
    "manifest-history-purge",
    "begin-write",
    "write-chunk",
    "write-text-chunk",
    "reuse-write-range",
    "finish-write",
    "child",
    "entries",
    "remove",
    "match-instructions",
    "sha256",
    "sha256-chunk",
    "sha256-abort",
};

bool allowedWhileQuitting(std::string_view op) {
  return std::find(kAllowedWhileQuitting.begin(), kAllowedWhileQuitting.end(), op) !=
         kAllowedWhileQuitting.end();
}

// Library ids: at most 200 user-perceived characters (at least `minimum`).
std::optional<std::string> libraryText(const BridgeArguments& a, std::size_t i,
                                       std::size_t minimum) {
  auto text = a.text(i);
  if (!text) return std::nullopt;
  const auto count = graphemeCount(*text);
  if (count < minimum || count > 200) return std::nullopt;
  return text;
}

bool validAntigravityRow(const json& row) {
  if (!row.is_object() || row.empty() || !row.contains("id")) return false;
  for (const auto& [key, value] : row.items()) {
    if (key != "id" && key != "codex" && key != "antigravity") return false;
    if (!value.is_string() || !isUuid(value.get_ref<const std::string&>())) return false;
  }
  return true;
}

}  // namespace

void Desktop::didReceive(ScriptMessage message, ScriptReply reply) {
  json& body = message.body;
  const bool trusted = web_ && message.webView == web_.get() && message.mainFrame &&
                       message.frameURL == kEntryURL && body.is_object() && body.contains("op") &&
                       body["op"].is_string() && body.contains("args") && body["args"].is_array();
  if (!trusted) {
    reply(std::nullopt, std::string(ShellMessage::UntrustedRequest));
    return;
  }
  std::string op = body["op"].get<std::string>();
  if (quitting_ && !allowedWhileQuitting(op)) {
    reply(std::nullopt, std::string(ShellMessage::Closing));
    return;
  }
  // Each request is its own task: a slow one never holds up the next message.
  // The arguments are moved along, never copied: a chunk may be very large.
  queue_.post([weak = anchor_.weak(), op = std::move(op), args = std::move(body["args"]),
               reply = std::move(reply)]() mutable {
    auto* self = lockAnchor(weak);
    if (!self) {
      reply(replyError(DesktopError()), std::nullopt);
      return;
    }
    spawn<json>(self->perform(std::move(op), std::move(args)),
                [reply = std::move(reply)](std::variant<std::exception_ptr, json> outcome) {
                  if (outcome.index() == 1) {
                    reply(replyValue(std::move(std::get<1>(outcome))), std::nullopt);
                  } else {
                    reply(replyFromException(std::get<0>(outcome)), std::nullopt);
                  }
                });
  });
}

// The operations that await a component, by name. The other names of the dispatcher answer
// at once (below, in perform).
const std::unordered_map<std::string_view, Desktop::Handler>& Desktop::awaitedHandlers() {
  static const std::unordered_map<std::string_view, Handler> handlers = {
      {"app-update-check", &Desktop::appUpdateCheck},
      {"app-update-install", &Desktop::appUpdateInstall},
      {"quit", &Desktop::quit},
      {"skill-download", &Desktop::skillDownload},
      {"antigravity-preference", &Desktop::antigravityPreference},
      {"antigravity-connect", &Desktop::antigravityConnect},
      {"antigravity-catalogue", &Desktop::antigravityCatalogue},
      {"antigravity-projects", &Desktop::antigravityProjects},
      {"antigravity-suspend", &Desktop::antigravitySuspend},
      {"agent-connect", &Desktop::agentConnect},
      {"agent-disconnect", &Desktop::agentDisconnect},
      {"projects-list", &Desktop::projectsList},
      {"projects-cancel", &Desktop::projectsCancel},
      {"ai", &Desktop::aiRequest},
      {"ai-stop", &Desktop::aiStop},
      {"open-login", &Desktop::openLogin},
      {"pick", &Desktop::pick},
      {"match-instructions", &Desktop::matchInstructions},
  };
  return handlers;
}

Task<json> Desktop::perform(std::string op, json args) {
  const auto& handlers = awaitedHandlers();
  if (auto found = handlers.find(op); found != handlers.end()) {
    co_return co_await (this->*found->second)(std::move(args));
  }
  // The file store's long-running operations.
  if (op == "finish-write") co_return co_await files_->finishWrite(std::move(args));
  if (op == "manifest-index") co_return co_await files_->indexManifest(std::move(args));
  if (op == "read-original-batch") co_return co_await files_->readOriginalBatch(std::move(args));
  // Synchronous operations of the shell.
  if (op == "sha256") co_return hashes_.digest(args);
  if (op == "sha256-chunk") co_return hashes_.chunk(args);
  if (op == "sha256-abort") {
    hashes_.abort(args);
    co_return nullptr;
  }
  if (op == "workspace-entry") co_return workspaceEntryOperation(args);
  if (op == "workspace-language") {
    if (auto language = BridgeArguments(args).text(0)) menuBar().setLanguage(*language);
    co_return nullptr;
  }
  if (op == "hit-regions") {
    setHitRegions(args);
    co_return nullptr;
  }
  if (op == "pointer-held") {
    setPointerHeld(args);
    co_return nullptr;
  }
  if (op == "avatar-drag") {
    avatarDrag(args);
    co_return nullptr;
  }
  if (op == "fit-surfaces") {
    fitSurfaces(args);
    co_return nullptr;
  }
  // Every other name belongs to the file store, which refuses names it does not know.
  co_return files_->perform(op, args);
}

// ---- Updates, quit, skills ----

Task<json> Desktop::appUpdateCheck(json args) {
  auto manual = BridgeArguments(args).boolean(0);
  if (!manual) throw DesktopError(ErrorName::TypeError);
  if (*manual) appUpdates_->check();
  co_return appUpdates_->status();
}

Task<json> Desktop::appUpdateInstall(json args) {
  if (!args.empty()) throw DesktopError(ErrorName::TypeError);
  appUpdates_->install();
  co_return appUpdates_->status();
}

Task<json> Desktop::quit(json args) {
  if (!args.empty()) throw DesktopError::failure("quit takes no arguments");
  queue_.after(Duration::zero(), [weak = anchor_.weak()] {
    if (auto* self = lockAnchor(weak)) self->platform_.application().terminate();
  });
  co_return nullptr;
}

Task<json> Desktop::skillDownload(json args) {
  if (args.size() != 1 || !args[0].is_object())
    throw DesktopError::failure("skill download takes one object");
  co_return co_await skills_->download(std::move(args[0]));
}

// ---- Antigravity ----

Task<json> Desktop::antigravityPreference(json args) {
  BridgeArguments a(args);
  auto library = libraryText(a, 0, 1);
  if (!library || a.size() > 2)
    throw DesktopError::failure("Antigravity preference: bad library or arguments");
  if (a.size() == 2) {
    auto enable = a.boolean(1);
    if (!enable) throw DesktopError::failure("Antigravity preference: enable is not a Boolean");
    if (*enable) {
      // Its bundle identifier as a desktop entry id, or the entry its Linux packages install.
      if (!platform_.workspace().applicationPath("com.google.antigravity") &&
          !platform_.workspace().applicationPath("antigravity")) {
        throw DesktopError(ErrorName::NotFoundError, ShellMessage::AntigravityNotInstalled);
      }
    } else {
      antigravity().disconnect();
    }
    antigravityProjects_->setEnabled(*enable, *library);
  }
  co_return antigravityProjects_->enabled(*library);
}

Task<json> Desktop::antigravityConnect(json args) {
  BridgeArguments a(args);
  auto library = a.text(0);
  auto binding = a.text(1);
  if (!library || !binding || !antigravityProjects_->enabled(*library)) {
    throw DesktopError(ErrorName::NotAllowedError);
  }
  co_return co_await antigravity().connect(*library, *binding);
}

Task<json> Desktop::antigravityCatalogue(json args) {
  BridgeArguments a(args);
  auto library = libraryText(a, 0, 0);
  if (!library || !a.isArray(1) || args[1].size() > 200)
    throw DesktopError::failure("Antigravity catalogue: bad library or id list");
  std::vector<std::string> ids;
  for (const auto& id : args[1]) {
    if (!id.is_string() || !isUuid(id.get_ref<const std::string&>()))
      throw DesktopError::failure("Antigravity catalogue: an id is not a UUID");
    ids.push_back(id.get<std::string>());
  }
  co_return co_await antigravityProjects_->discover(*library, std::move(ids));
}

Task<json> Desktop::antigravityProjects(json args) {
  BridgeArguments a(args);
  auto library = libraryText(a, 0, 0);
  if (!library || !a.isArray(1) || args[1].size() > 400)
    throw DesktopError::failure("Antigravity projects: bad library or row list");
  if (!std::all_of(args[1].begin(), args[1].end(), validAntigravityRow))
    throw DesktopError::failure("Antigravity projects: a row is malformed");
  json answer = antigravityProjects_->reconcile(*library, args[1], antigravity());
  if (answer.is_object()) answer["hostLoaded"] = antigravity().hostLoaded();
  co_return answer;
}

Task<json> Desktop::antigravitySuspend(json) {
  antigravity().disconnect();
  antigravityProjects_->suspend();
  co_return true;
}

// ---- Control agent and projects ----

Task<json> Desktop::agentConnect(json args) {
  BridgeArguments a(args);
  auto library = a.text(0);
  auto binding = a.text(1);
  if (!library || !binding) throw DesktopError(ErrorName::NotAllowedError);
  const bool authenticated = co_await signedIn();
  if (!authenticated || quitting_) throw DesktopError(ErrorName::NotAllowedError);
  std::string connection = co_await agent().connect(*library, *binding);
  if (quitting_) {
    // The quit stopped the agents while this connected: the new socket must not outlive it.
    agent().stop();
    throw DesktopError(ErrorName::NotAllowedError);
  }
  co_return connection;
}

Task<json> Desktop::agentDisconnect(json) {
  agent().disconnect();
  co_return true;
}

Task<json> Desktop::projectsCancel(json) {
  projects_->stop();
  co_return true;
}

Task<json> Desktop::openLogin(json args) {
  auto address = BridgeArguments(args).text(0);
  if (!address || !approved(*address, kSignInHosts) || !platform_.workspace().openURL(*address)) {
    throw DesktopError(ErrorName::NotAllowedError);
  }
  co_return nullptr;
}

Task<json> Desktop::pick(json args) {
  if (uploadPanelOpen_ || !window_ || window_->hasSheet()) {
    throw DesktopError(ErrorName::InvalidStateError);
  }
  co_return co_await files_->pick(std::move(args), *window_);
}

}  // namespace velmira
