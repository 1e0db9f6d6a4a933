// The page operations that tie components together: AI, projects, instruction matching.
#include <set>

#include "app/bridge_arguments.h"
#include "app/desktop.h"
#include "app/page_scripts.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/uuid.h"

namespace velmira {

using nlohmann::json;

namespace {

// Signed in only when the "authenticated" member reads as a boolean true; the callers treat
// anything else as signed out.
bool authenticated(const json& status) {
  return jsonMember<bool>(status, "authenticated") == true;
}

// Built outside the coroutines: GCC 12 miscompiles initializer lists inside a coroutine body.
json issueRecord(const std::string& issue, const std::optional<std::filesystem::path>& location) {
  json record = json::object();
  record["issue"] = issue;
  if (location) record["location"] = location->string();
  return record;
}

// A std::set serialises as a JSON array in sorted order, so the page receives each changed id
// once.
json idsArgument(const std::set<std::string>& ids) {
  json arguments = json::object();
  arguments["ids"] = ids;
  return arguments;
}

DesktopError connectionRequired() {
  return DesktopError(ErrorName::NotAllowedError, ShellMessage::ChatGPTConnectionRequired);
}

}  // namespace

// Forwards one companion action with its payload object and answers the companion's status. A
// disconnect first withdraws the instruction files and stops projects; any status that is not
// signed in revokes instruction matches.
Task<json> Desktop::aiRequest(json args) {
  BridgeArguments a(args);
  auto action = a.text(0);
  // Argument 0 must be the action text and argument 1 an object; that object is later moved out as
  // the companion payload.
  if (!action || !a.isObject(1)) throw DesktopError::failure("AI request: bad action or payload");
  if (*action == "disconnect") {
    agent().disconnect();
    // The failure is only flagged here because co_await may not appear inside a catch handler, so
    // the page call happens after the try block.
    bool withdrawn = true;
    try {
      co_await withdrawInstructions(false, false);
    } catch (...) {
      withdrawn = false;
    }
    // On a failed withdrawal the page is told and any failure of that script is swallowed. The
    // operation then fails before the companion sees the disconnect, so projects keep running.
    if (!withdrawn) {
      try {
        co_await callPage(PageScript::kDisconnectCleanupFailed, json::object());
      } catch (...) {
      }
      throw DesktopError(ErrorName::OperationError, ShellMessage::AgentsCleanupUnfinished);
    }
    // Reached only after a successful withdrawal; the disconnect still goes on to the companion
    // call below.
    projects_->stop();
    revokeInstructionMatches();
  }
  json status = co_await ai().call(*action, std::move(args[1]));
  // Runs whatever the action was.
  if (!authenticated(status)) revokeInstructionMatches();
  // A sign-in address that approved() rejects for kSignInHosts is erased, so the page only ever
  // receives an approved one; the rest of the status passes through.
  if (const std::string* address = jsonMember<std::string>(status, "authorizationUrl");
      address && !approved(*address, kSignInHosts)) {
    status.erase("authorizationUrl");
  }
  co_return status;
}

// Tears down in the same order as a disconnect, but without withdrawing instruction files, and
// answers null once the companion has stopped.
Task<json> Desktop::aiStop(json) {
  agent().disconnect();
  projects_->stop();
  revokeInstructionMatches();
  co_await ai().stop();
  co_return nullptr;
}

Task<json> Desktop::projectsList(json) {
  // A quit that began during any await below stopped this work: it stays stopped.
  if (!co_await signedIn()) throw connectionRequired();
  if (quitting_) throw DesktopError(ErrorName::NotAllowedError);

  std::optional<std::filesystem::path> backing;
  if (auto home = files_->globalInstructionDirectory()) backing = *home / ".chatgpt-projects";
  // Id-to-folder roots taken before the listing, to compare with the roots afterwards.
  const auto previous = projects_->instructionDirectories();

  json list = co_await projects_->list(backing, std::nullopt);
  if (quitting_) throw DesktopError(ErrorName::NotAllowedError);

  // A sign-out during the listing is caught here, and only this check revokes the grants before
  // refusing.
  if (!co_await signedIn()) {
    revokeInstructionMatches();
    throw connectionRequired();
  }
  if (quitting_) throw DesktopError(ErrorName::NotAllowedError);

  antigravityProjects_->invalidateCatalogue();
  const auto current = projects_->instructionDirectories();
  // Each current project root, plus the global directory under the key "global" when it exists.
  std::map<std::string, std::filesystem::path> roots(current.begin(), current.end());
  if (auto home = files_->globalInstructionDirectory()) roots["global"] = *home;
  files_->retainInstructionMatches(roots);

  std::set<std::string> ids;
  // Visiting both snapshots finds ids present on one side only and ids whose folder moved.
  // Example: before {a:/a, b:/b}, after {a:/moved, c:/c} gives {a, b, c}.
  for (const auto* side : {&previous, &current}) {
    for (const auto& [id, folder] : *side) {
      auto before = previous.find(id);
      auto after = current.find(id);
      if (before == previous.end() || after == current.end() || before->second != after->second) {
        ids.insert(id);
      }
    }
  }
  // The changes go out as a single page event; a failing event script fails the whole listing.
  if (!ids.empty()) {
    co_await callPage(PageScript::kInstructionRootsChanged, idsArgument(ids));
    if (quitting_) throw DesktopError(ErrorName::NotAllowedError);
  }
  co_return list;
}

// Resolves the AGENTS.md match for the global scope (argument 0 null) or a project id, creating it
// when argument 1 is true. Unresolvable folders and store refusals come back as issue records, not
// errors.
Task<json> Desktop::matchInstructions(json args) {
  BridgeArguments a(args);
  auto create = a.boolean(1);
  if ((a.size() != 2 && a.size() != 3) || !create) throw DesktopError(ErrorName::NotAllowedError);
  // Read before the await: a revocation while the sign-in check runs changes the generation, and
  // the match is refused.
  const auto generation = instructionGeneration_;
  // During a quit only a creating match is refused; a read-only one proceeds.
  if (*create && quitting_) throw DesktopError(ErrorName::NotAllowedError);

  const bool signedInNow = co_await signedIn();
  if (!signedInNow || instructionGeneration_ != generation) {
    throw DesktopError(ErrorName::NotAllowedError);
  }

  std::string scope;
  std::optional<std::filesystem::path> folder;
  if (a.isNull(0)) {
    scope = "global";
    folder = files_->globalInstructionDirectory();
  } else if (auto id = a.text(0); id && isUuid(*id)) {
    scope = *id;
    folder = projects_->instructionDirectory(scope, a.text(2));
  } else {
    // Any other first argument answers null rather than an error.
    co_return nullptr;
  }
  // The global scope reports "workspace-unavailable", a project the reason the project store
  // gives; neither record has a location.
  if (!folder) {
    co_return issueRecord(a.isNull(0) ? std::string("workspace-unavailable")
                                      : projects_->unresolvedInstructionReason(scope),
                          std::nullopt);
  }

  try {
    co_return files_->matchInstructions(scope, *folder, *create);
  } catch (const DesktopError& error) {
    std::string issue;
    // The error_code overload keeps is_directory from throwing, so a failed check reads as
    // "directory-missing".
    if (error.name() == ErrorName::NotFoundError) {
      std::error_code ignored;
      issue =
          std::filesystem::is_directory(*folder, ignored) ? "file-missing" : "directory-missing";
    } else if (error.name() == ErrorName::TypeMismatchError) {
      issue = "file-type";
    } else if (error.name() == ErrorName::NotAllowedError) {
      issue = "file-permission";
    } else {
      // Errors other than these three reach the caller unchanged.
      throw;
    }
    co_return issueRecord(issue, *folder / "AGENTS.md");
  }
}

}  // namespace velmira
