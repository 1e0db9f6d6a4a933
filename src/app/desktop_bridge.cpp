// The page bridge and the operation dispatcher.
#include <algorithm>
#include <stdexcept>
#include <string_view>
#include <variant>

#include "app/bridge_arguments.h"
#include "app/desktop.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/text.h"
#include "common/uuid.h"

namespace velmira {

using nlohmann::json;

namespace {

// Marks the rows that run during a quit.
constexpr bool kDuringQuit = true;

// Library ids: at most 200 user-perceived characters (at least `minimum`).
std::optional<std::string> libraryText(const BridgeArguments& a, std::size_t i,
                                       std::size_t minimum) {
  // Counts user-perceived characters, not bytes; with minimum 1 an empty text fails, with 0 it
  // passes.
  auto text = a.text(i);
  if (!text) return std::nullopt;
  const auto count = graphemeCount(*text);
  if (count < minimum || count > 200) return std::nullopt;
  return text;
}

// A row needs an id and may carry only id, codex and antigravity, each a UUID string; any other
// key fails the whole row.
bool validAntigravityRow(const json& row) {
  if (!jsonMember(row, "id")) return false;
  for (const auto& [key, value] : row.items()) {
    if (key != "id" && key != "codex" && key != "antigravity") return false;
    if (!value.is_string() || !isUuid(value.get_ref<const std::string&>())) return false;
  }
  return true;
}

}  // namespace

void Desktop::didReceive(ScriptMessage message, ScriptReply reply) {
  json& body = message.body;
  // A sender counts only when it is this web view's main frame at the entry address.
  const bool trustedSender =
      web_ && message.webView == web_.get() && message.mainFrame && message.frameURL == kEntryURL;
  // The start page's own request, which its size kept from arriving: not a malformed one.
  if (trustedSender && message.bodyTooLarge) {
    reply(std::nullopt, std::string(ShellMessage::RequestTooLarge));
    return;
  }
  // The body must carry a string op and an array args; anything else is answered as untrusted.
  const bool trusted = trustedSender && jsonMember<std::string>(body, "op") &&
                       jsonMember<json::array_t>(body, "args");
  if (!trusted) {
    reply(std::nullopt, std::string(ShellMessage::UntrustedRequest));
    return;
  }
  std::string op = *jsonMember<std::string>(body, "op");
  // During a quit only rows marked allowedWhileQuitting run; names without a row, which would go
  // to the file store, are refused too.
  if (quitting_) {
    const auto row = operations_.find(op);
    if (row == operations_.end() || !row->second.allowedWhileQuitting) {
      reply(std::nullopt, std::string(ShellMessage::Closing));
      return;
    }
  }
  // Each request is its own task: a slow one never holds up the next message.
  // The arguments are moved along, never copied: a chunk may be very large.
  queue_.post([weak = anchor_.weak(), op = std::move(op), args = std::move(body["args"]),
               reply = std::move(reply)]() mutable {
    auto* self = lockAnchor(weak);
    // The Desktop was destroyed before the task ran: the reply carries a default error.
    if (!self) {
      reply(replyError(DesktopError()), std::nullopt);
      return;
    }
    // The operation runs as its own coroutine, and its completion callback sends one reply for
    // either outcome.
    spawn<json>(self->perform(std::move(op), std::move(args)),
                [reply = std::move(reply)](std::variant<std::exception_ptr, json> outcome) {
                  // Index 1 holds the value, index 0 the exception, which is turned into an error
                  // reply.
                  if (outcome.index() == 1) {
                    reply(replyValue(std::move(std::get<1>(outcome))), std::nullopt);
                  } else {
                    reply(replyFromException(std::get<0>(outcome)), std::nullopt);
                  }
                });
  });
}

// Shell rows go in first, then the file store's; a name in two rows throws logic_error when the
// table is built.
Desktop::Operations Desktop::operationTable() {
  Operations table;
  const auto add = [&table](std::vector<PageOperation> rows) {
    for (auto& row : rows) {
      // The name is copied before the row is moved into the map, so the error message can still
      // use it.
      const auto name = row.name;
      if (!table.emplace(name, std::move(row)).second) {
        throw std::logic_error("The page operation \"" + std::string(name) + "\" has two rows.");
      }
    }
  };
  add(shellOperations());
  // Construction reaches no component otherwise, so a Desktop made without a store still builds.
  if (files_) add(files_->operations());
  return table;
}

// The shell's own operations. The file store adds its rows; every other name goes to the store
// too (in perform), which refuses names it does not know.
std::vector<PageOperation> Desktop::shellOperations() {
  // Wraps an awaited member function; rows are refused during a quit unless allowedWhileQuitting
  // is passed.
  const auto awaited = [this](std::string_view name, Task<json> (Desktop::*handler)(json),
                              bool allowedWhileQuitting = false) {
    return PageOperation{name, PageOperation::Awaited([this, handler](json args) {
                           // The member pointer is called on this Desktop with the arguments moved
                           // in.
                           return (this->*handler)(std::move(args));
                         }),
                         allowedWhileQuitting};
  };
  const auto immediate = [](std::string_view name, PageOperation::Immediate handler,
                            bool allowedWhileQuitting = false) {
    return PageOperation{name, std::move(handler), allowedWhileQuitting};
  };
  // The pointer, region, drag and surface operations answer null, a malformed call too.
  const auto answersNull = [this](std::string_view name, void (Desktop::*handler)(const json&)) {
    return PageOperation{name, PageOperation::Immediate([this, handler](const json& args) {
                           (this->*handler)(args);
                           return json(nullptr);
                         })};
  };
  // Rows marked kDuringQuit, the three hash operations and match-instructions, still run while
  // quitting.
  return {
      awaited("app-update-check", &Desktop::appUpdateCheck),
      awaited("app-update-install", &Desktop::appUpdateInstall),
      awaited("quit", &Desktop::quit),
      awaited("skill-download", &Desktop::skillDownload),
      awaited("antigravity-preference", &Desktop::antigravityPreference),
      awaited("antigravity-connect", &Desktop::antigravityConnect),
      awaited("antigravity-catalogue", &Desktop::antigravityCatalogue),
      awaited("antigravity-projects", &Desktop::antigravityProjects),
      awaited("antigravity-suspend", &Desktop::antigravitySuspend),
      awaited("agent-connect", &Desktop::agentConnect),
      awaited("agent-disconnect", &Desktop::agentDisconnect),
      awaited("projects-list", &Desktop::projectsList),
      awaited("projects-cancel", &Desktop::projectsCancel),
      awaited("ai", &Desktop::aiRequest),
      awaited("ai-stop", &Desktop::aiStop),
      awaited("open-login", &Desktop::openLogin),
      immediate(
          "sha256", [this](const json& args) { return hashes_.digest(args); }, kDuringQuit),
      immediate(
          "sha256-chunk", [this](const json& args) { return hashes_.chunk(args); }, kDuringQuit),
      immediate(
          "sha256-abort",
          [this](const json& args) {
            hashes_.abort(args);
            return json(nullptr);
          },
          kDuringQuit),
      awaited("pick", &Desktop::pick),
      awaited("match-instructions", &Desktop::matchInstructions, kDuringQuit),
      immediate("workspace-entry",
                [this](const json& args) { return workspaceEntryOperation(args); }),
      immediate("workspace-language",
                [this](const json& args) {
                  // A missing or non-text language is ignored, and the call still answers null.
                  if (auto language = BridgeArguments(args).text(0))
                    menuBar().setLanguage(*language);
                  return json(nullptr);
                }),
      answersNull("hit-regions", &Desktop::setHitRegions),
      answersNull("pointer-held", &Desktop::setPointerHeld),
      answersNull("avatar-drag", &Desktop::avatarDrag),
      answersNull("fit-surfaces", &Desktop::fitSurfaces),
  };
}

// Immediate rows run synchronously on the arguments; awaited rows get them moved and are awaited.
Task<json> Desktop::perform(std::string op, json args) {
  const auto row = operations_.find(op);
  if (row == operations_.end()) {
    // Every other name belongs to the file store, which refuses names it does not know.
    co_return files_->perform(op, args);
  }
  // An immediate handler's result is returned without suspending.
  if (const auto* immediate = std::get_if<PageOperation::Immediate>(&row->second.handler)) {
    co_return (*immediate)(args);
  }
  co_return co_await std::get<PageOperation::Awaited>(row->second.handler)(std::move(args));
}

// ---- Updates, quit, skills ----

Task<json> Desktop::appUpdateCheck(json args) {
  // One Boolean is required; false only reads the status, true starts a manual check first.
  auto manual = BridgeArguments(args).boolean(0);
  if (!manual) throw DesktopError(ErrorName::TypeError);
  if (*manual) appUpdates_->check();
  co_return appUpdates_->status();
}

Task<json> Desktop::appUpdateInstall(json args) {
  // Any argument at all is a TypeError.
  if (!args.empty()) throw DesktopError(ErrorName::TypeError);
  appUpdates_->install();
  co_return appUpdates_->status();
}

Task<json> Desktop::quit(json args) {
  if (!args.empty()) throw DesktopError::failure("quit takes no arguments");
  // The terminate is queued with zero delay, so it runs in a later turn after this operation has
  // returned null; the weak anchor skips it if the Desktop is gone.
  queue_.after(Duration::zero(), [weak = anchor_.weak()] {
    if (auto* self = lockAnchor(weak)) self->platform_.application().terminate();
  });
  co_return nullptr;
}

Task<json> Desktop::skillDownload(json args) {
  // Exactly one object argument, passed on moved.
  if (args.size() != 1 || !args[0].is_object())
    throw DesktopError::failure("skill download takes one object");
  co_return co_await skills_->download(std::move(args[0]));
}

// ---- Antigravity ----

Task<json> Desktop::antigravityPreference(json args) {
  BridgeArguments a(args);
  auto library = libraryText(a, 0, 1);
  // A library of 1 to 200 characters, with an optional second argument.
  if (!library || a.size() > 2)
    throw DesktopError::failure("Antigravity preference: bad library or arguments");
  if (a.size() == 2) {
    auto enable = a.boolean(1);
    if (!enable) throw DesktopError::failure("Antigravity preference: enable is not a Boolean");
    // Enabling needs the application found under either identifier; disabling disconnects before
    // the preference changes.
    if (*enable) {
      // Its bundle identifier as a desktop entry id, or the entry its Linux packages install.
      if (!platform_.workspace().applicationPath("com.google.antigravity") &&
          !platform_.workspace().applicationPath("antigravity")) {
        throw DesktopError(ErrorName::NotFoundError, ShellMessage::AntigravityNotInstalled);
      }
    } else {
      antigravity().disconnect();
    }
    // Only a call with the enable argument changes the preference; both forms answer the current
    // one.
    antigravityProjects_->setEnabled(*enable, *library);
  }
  co_return antigravityProjects_->enabled(*library);
}

Task<json> Desktop::antigravityConnect(json args) {
  BridgeArguments a(args);
  auto library = a.text(0);
  auto binding = a.text(1);
  // Connecting is allowed only for a text library and binding whose library has Antigravity
  // enabled.
  if (!library || !binding || !antigravityProjects_->enabled(*library)) {
    throw DesktopError(ErrorName::NotAllowedError);
  }
  co_return co_await antigravity().connect(*library, *binding);
}

Task<json> Desktop::antigravityCatalogue(json args) {
  BridgeArguments a(args);
  auto library = libraryText(a, 0, 0);
  // Up to 200 ids, each a UUID string; the first bad id refuses the whole call.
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
  // Here the library may be empty, unlike in the preference call.
  auto library = libraryText(a, 0, 0);
  // Up to 400 rows, each checked by validAntigravityRow.
  if (!library || !a.isArray(1) || args[1].size() > 400)
    throw DesktopError::failure("Antigravity projects: bad library or row list");
  if (!std::all_of(args[1].begin(), args[1].end(), validAntigravityRow))
    throw DesktopError::failure("Antigravity projects: a row is malformed");
  json answer = antigravityProjects_->reconcile(*library, args[1], antigravity());
  // hostLoaded is added only when reconcile answered an object.
  if (answer.is_object()) answer["hostLoaded"] = antigravity().hostLoaded();
  co_return answer;
}

Task<json> Desktop::antigravitySuspend(json) {
  // Disconnects first, then suspends the project list; answers true.
  antigravity().disconnect();
  antigravityProjects_->suspend();
  co_return true;
}

// ---- Control agent and projects ----

Task<json> Desktop::agentConnect(json args) {
  BridgeArguments a(args);
  auto library = a.text(0);
  auto binding = a.text(1);
  // A missing library or binding is refused before any sign-in check.
  if (!library || !binding) throw DesktopError(ErrorName::NotAllowedError);
  // Sign-in is awaited, then quitting_ is checked, since a quit may have begun during the wait.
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
  // Only addresses approved against kSignInHosts open; a failed open passes its reason as the
  // error detail.
  if (!address || !approved(*address, kSignInHosts)) throw DesktopError(ErrorName::NotAllowedError);
  if (auto opened = platform_.workspace().openURL(*address); !opened)
    throw DesktopError(ErrorName::NotAllowedError).withDetail(std::move(opened.reason));
  co_return nullptr;
}

Task<json> Desktop::pick(json args) {
  // Refused while the upload panel is open, when there is no window, or while the window shows a
  // sheet.
  if (uploadPanelOpen_ || !window_ || window_->hasSheet()) {
    throw DesktopError(ErrorName::InvalidStateError);
  }
  // The file store runs the picker against this window.
  co_return co_await files_->pick(std::move(args), *window_);
}

}  // namespace velmira
