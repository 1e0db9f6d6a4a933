/*
 * Runs one Codex CLI app-server child per operation and speaks to it in JSON lines through a
 * JsonLineChild link, one request at a time. start() resolves the executable, launches it and
 * makes the initialize handshake. request() sends calls with ids that only count up, and end()
 * stops the child of that operation. operation_ numbers operations, so a late end() or failure
 * cleanup leaves a newer one alone. list() chains these steps, pages through the project list,
 * replaces the project roots and adds folder keys to the rows.
 */
#include "codex/desktop_projects.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "codex/project_listing.h"
#include "common/app_identity.h"
#include "common/child_process.h"
#include "common/codex_protocol.h"
#include "common/codex_runtime.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/project_errors.h"
#include "common/sha256.h"

extern char** environ;

namespace velmira {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Copies this process's environment and sets one variable over it. Entries without '=' are
// skipped, and for a repeated name the first entry wins before the override.
std::map<std::string, std::string> environmentWith(const std::string& name,
                                                   const std::string& value) {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) continue;
    variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
  }
  variables[name] = value;
  return variables;
}

// Built outside the coroutines: GCC 12 cannot keep the string literals of a braced JSON value
// in a coroutine frame across a suspension.
json initializeParams() {
  return {{"clientInfo", {{"name", "velmira_projects"}, {"version", "0.1.0"}}},
          {"capabilities", {{"experimentalApi", true}}}};
}

json requestMessage(std::int64_t id, std::string_view method, json params) {
  return {{"id", id}, {"method", method}, {"params", std::move(params)}};
}

// The first page is asked for without a cursor; each later page passes the cursor the previous
// page yielded.
json pageParams(const std::optional<std::string>& cursor) {
  json params = {{"limit", ProjectListing::pageSize}};
  if (cursor) params["cursor"] = *cursor;
  return params;
}

std::exception_ptr projectsError(std::string_view name, std::string_view message) {
  return std::make_exception_ptr(DesktopError(name, message));
}

}  // namespace

DesktopProjects::ResolveCodex DesktopProjects::defaultResolveCodex() {
  return []() -> std::optional<fs::path> {
    try {
      return DesktopCodexRuntime::resolve(homeFolder());
    } catch (const std::exception&) {
      return std::nullopt;  // no home folder
    }
  };
}

DesktopProjects::DesktopProjects(MainQueue& queue, ResolveCodex resolveCodex,
                                 DesktopProjectsOptions options)
    : queue_(queue), resolveCodex_(std::move(resolveCodex)), options_(std::move(options)) {}

// Releasing the anchor first makes link callbacks ignore this object, and makes stop() fail
// waiting calls at once instead of posting them.
DesktopProjects::~DesktopProjects() {
  anchor_.release();
  stop();
}

bool DesktopProjects::running() const { return link_ != nullptr; }

Task<DesktopProjects::Operation> DesktopProjects::start(std::optional<std::string> hostDirectory,
                                                        bool discoverPlugins) {
  // Only one operation at a time; a link still present means the last one has not ended.
  if (link_) throw DesktopError(ErrorName::InvalidStateError, ProjectsMessage::Busy);
  const std::optional<fs::path> codex = resolveCodex_ ? resolveCodex_() : std::nullopt;
  if (!codex) throw DesktopError(ErrorName::NotFoundError, ProjectsMessage::CodexNotInstalled);

  ChildOptions spec;
  spec.executable = *codex;
  // The configuration override must come before the subcommand, so it is placed first and
  // "app-server --stdio" is appended after it.
  if (!discoverPlugins) spec.arguments = {"-c", "features.plugins=false"};
  spec.arguments.insert(spec.arguments.end(), {"app-server", "--stdio"});
  if (hostDirectory) spec.environment = environmentWith("CODEX_HOME", *hostDirectory);
  try {
    spec.workingFolder = options_.workingDirectory ? *options_.workingDirectory : homeFolder();
  } catch (const std::exception&) {
    throw DesktopError(ErrorName::OperationError, ProjectsMessage::Failed);
  }
  spec.errorOutput = ErrorOutput::discard;

  auto link = makeLink();
  try {
    link->launch(std::move(spec));
  } catch (const std::exception&) {
    throw DesktopError(ErrorName::OperationError, ProjectsMessage::Failed);
  }
  // link_ is set before the handshake because request() and send() work through link_.
  link_ = link;
  const Operation operation = ++operation_;

  try {
    auto initialize = request(codex::kInitialize, initializeParams());
    co_await std::move(initialize);
    send(codex::initializedNotification());
  } catch (...) {
    // The link is stopped only if it is still current; a stop() during the handshake may have
    // removed it already.
    if (link_ == link) stop();
    throw;
  }
  co_return operation;
}

void DesktopProjects::end(Operation operation) {
  // An end() for an older operation, or one after stop(), does nothing.
  if (link_ && operation == operation_) stop();
}

std::shared_ptr<JsonLineChild> DesktopProjects::makeLink() {
  JsonLineHandlers handlers;
  // A reply with a "result" object yields that object. An error with the method-not-found code
  // maps to Unsupported; any other error, or a reply with neither member, maps to Failed. Both use
  // NotSupportedError.
  handlers.settle = [](json& reply) -> json {
    if (jsonMember<json::object_t>(reply, "result")) return std::move(reply["result"]);
    const json* error = jsonMember<json::object_t>(reply, "error");
    const bool unsupported =
        error && jsonMember<std::int64_t>(*error, "code") == codex::kMethodNotFound;
    throw DesktopError(ErrorName::NotSupportedError,
                       unsupported ? ProjectsMessage::Unsupported : ProjectsMessage::Failed);
  };
  // Any end of the child, a line that is no JSON object, output over the cap or a request
  // without an answer in time ends the operation.
  auto failing = [this, alive = anchor_.weak()] {
    if (lockAnchor(alive)) fail();
  };
  handlers.unreadable = failing;
  handlers.callTimedOut = failing;
  handlers.inputFailed = [failing](int) { failing(); };
  handlers.outputEnded = [failing](int) { failing(); };
  handlers.exited = [failing](const ExitStatus&) { failing(); };
  // Every message but the reply to the request in flight is read and ignored.
  return JsonLineChild::create(queue_,
                               {.outputCap = maximumBufferedBytes,
                                .capRule = LineCap::beforeSplitting,
                                .encode = jsonCompact,
                                .ids = JsonLineProtocol::IdKind::integer,
                                .resume = JsonLineProtocol::Resume::posted,
                                .unreadableAtNonObject = true},
                               std::move(handlers));
}

Task<json> DesktopProjects::request(std::string_view method, json params) {
  const std::int64_t id = ++requestID_;
  std::optional<OneShot<json>> sent;
  // With no link, or a link that does not take the call, the operation is failed. An
  // already-failed waiter is then returned, with its failure posted so it arrives after the caller
  // awaits.
  if (link_) {
    sent = link_->call(id, link_->encode(requestMessage(id, method, std::move(params))),
                       options_.requestTimeout,
                       projectsError(ErrorName::OperationError, ProjectsMessage::Failed));
  }
  if (!sent) {
    fail();
    OneShot<json> unsent;
    queue_.post([unsent, failure = projectsError(ErrorName::OperationError,
                                                 ProjectsMessage::Failed)]() mutable {
      unsent.fail(failure);
    });
    sent = unsent;
  }
  const OneShot<json> waiter = *sent;
  co_return co_await waiter;
}

void DesktopProjects::send(const json& message) {
  if (!link_ || !link_->inputOpen()) {
    throw DesktopError(ErrorName::OperationError, ProjectsMessage::Failed);
  }
  if (!link_->send(message)) {
    // A write failure reports the link's own input error code rather than the generic failure.
    throw std::system_error(link_->inputError(), std::generic_category(), "write a request");
  }
}

void DesktopProjects::fail() {
  // Waiting calls are taken before stop(), so they fail with Failed rather than the Cancelled that
  // stop() would give them; failures are posted, not run here.
  auto taken = link_ ? link_->takeCalls() : std::vector<OneShot<json>>{};
  stop();
  auto failure = projectsError(ErrorName::OperationError, ProjectsMessage::Failed);
  for (auto& waiter : taken) queue_.post([waiter, failure]() mutable { waiter.fail(failure); });
}

void DesktopProjects::stop() {
  // link_ is cleared first, so running() is false and callbacks that reach fail() or stop() again
  // find nothing to stop.
  auto former = std::exchange(link_, nullptr);
  if (!former) return;
  former->closeInput();
  former->stopReading();
  auto failure = projectsError(ErrorName::AbortError, ProjectsMessage::Cancelled);
  for (auto& waiter : former->takeCalls()) {
    if (!anchor_.released()) {
      queue_.post([waiter, failure]() mutable { waiter.fail(failure); });
    } else {
      // Going away: the waiting operation must finish while this object still exists.
      waiter.fail(failure);
    }
  }
  // Closing standard input asks the app-server to end; one that ignores it gets SIGTERM, never
  // anything harder. The timer holds the process, not this object.
  if (const auto& process = former->process(); process && process->running()) {
    queue_.after(options_.terminateDelay, [process] {
      if (process->running()) process->signal(SIGTERM);
    });
  }
}

Task<json> DesktopProjects::list(std::optional<std::string> chatGPTBackingDirectory,
                                 std::optional<std::string> hostDirectory) {
  // Each operand is named first: GCC 12 destroys temporaries of a co_await operand twice.
  auto starting = start(std::move(hostDirectory), true);
  co_await std::move(starting);
  auto pages = listPages(std::move(chatGPTBackingDirectory));
  co_return co_await std::move(pages);
}

Task<json> DesktopProjects::listPages(std::optional<std::string> chatGPTBackingDirectory) {
  // The operation number is captured now, so end() stops only this listing's child, even if
  // another operation follows.
  const Operation mine = operation_;
  ProjectListing listing(std::move(chatGPTBackingDirectory));
  try {
    auto first = request(codex::kProjectList, pageParams(std::nullopt));
    json page = co_await std::move(first);
    // add() takes each page and returns the next cursor, or nothing when the listing is complete.
    while (auto cursor = listing.add(page)) {
      auto next = request(codex::kProjectList, pageParams(cursor));
      page = co_await std::move(next);
    }
  } catch (...) {
    end(mine);
    throw;
  }
  // The roots are replaced only after every page arrived; a failure above leaves the previous
  // roots in place.
  roots_.replaceCatalogueRoots(listing.roots());
  json rows = listing.rows();
  const auto unique = roots_.uniqueLocalFolders();
  for (auto& row : rows) {
    const auto folder = unique.find(row["id"].get<std::string>());
    // Only rows whose id maps to a unique local folder get a folderKey.
    if (folder != unique.end()) row["folderKey"] = folderKey(folder->second);
  }
  end(mine);
  co_return rows;
}

}  // namespace velmira
