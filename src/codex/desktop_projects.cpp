#include "codex/desktop_projects.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "codex/project_errors.h"
#include "codex/project_listing.h"
#include "common/app_identity.h"
#include "common/child_process.h"
#include "common/codex_protocol.h"
#include "common/codex_runtime.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/pipe_io.h"
#include "common/sha256.h"

extern char** environ;

namespace velmira {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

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

json initializedNotification() { return {{"method", codex::kInitialized}}; }

json pageParams(const std::optional<std::string>& cursor) {
  json params = {{"limit", ProjectListing::pageSize}};
  if (cursor) params["cursor"] = *cursor;
  return params;
}

std::exception_ptr projectsError(std::string_view name, std::string_view message) {
  return std::make_exception_ptr(DesktopError(name, message));
}

}  // namespace

// The one request in flight.
struct DesktopProjects::Pending {
  std::int64_t id = 0;
  OneShot<json> waiter;
  std::optional<MainQueue::TimerId> timer;
};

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

DesktopProjects::~DesktopProjects() {
  anchor_.release();
  stop();
}

bool DesktopProjects::running() const { return child_ != nullptr; }

Task<void> DesktopProjects::start(std::optional<std::string> hostDirectory, bool discoverPlugins) {
  if (child_) throw DesktopError(ErrorName::InvalidStateError, ProjectsMessage::Busy);
  const std::optional<fs::path> codex = resolveCodex_ ? resolveCodex_() : std::nullopt;
  if (!codex) throw DesktopError(ErrorName::NotFoundError, ProjectsMessage::CodexNotInstalled);

  ChildOptions spec;
  spec.executable = *codex;
  if (!discoverPlugins) spec.arguments = {"-c", "features.plugins=false"};
  spec.arguments.insert(spec.arguments.end(), {"app-server", "--stdio"});
  if (hostDirectory) spec.environment = environmentWith("CODEX_HOME", *hostDirectory);
  try {
    spec.workingFolder = options_.workingDirectory ? *options_.workingDirectory : homeFolder();
  } catch (const std::exception&) {
    throw DesktopError(ErrorName::OperationError, ProjectsMessage::Failed);
  }
  spec.errorOutput = ErrorOutput::discard;

  auto child = std::make_shared<Child>();
  try {
    child->process = ChildProcess::spawn(queue_, std::move(spec));
  } catch (const std::exception&) {
    throw DesktopError(ErrorName::OperationError, ProjectsMessage::Failed);
  }
  // Events of a stopped child never reach a later one: each handler checks that its child is
  // still the current one.
  std::weak_ptr<Child> weak = child;
  auto current = [this, weak, alive = anchor_.weak()]() -> bool {
    auto held = weak.lock();
    return held && lockAnchor(alive) && held == child_;
  };
  child->process->setExitHandler([this, current](const ExitStatus&) {
    if (current()) fail();
  });
  child->input =
      std::make_unique<PipeWriter>(queue_, child->process->takeInput(), [this, current](int) {
        if (current()) fail();
      });
  child->output = std::make_unique<PipeReader>(
      queue_, child->process->takeOutput(),
      [this, current](std::string_view chunk) {
        if (current()) ingest(chunk);
      },
      [this, current](int) {
        if (current()) fail();
      });
  child_ = child;

  try {
    auto initialize = request(codex::kInitialize, initializeParams());
    co_await std::move(initialize);
    send(initializedNotification());
  } catch (...) {
    if (child_ == child) stop();
    throw;
  }
}

Task<json> DesktopProjects::request(std::string_view method, json params) {
  const std::int64_t id = ++requestID_;
  auto pending = std::make_shared<Pending>();
  pending->id = id;
  pending_ = pending;
  bool sent = true;
  try {
    send(requestMessage(id, method, std::move(params)));
  } catch (const std::exception&) {
    sent = false;
  }
  if (!sent) {
    fail();
  } else {
    pending->timer = queue_.after(options_.requestTimeout, [this, alive = anchor_.weak(), id] {
      if (!lockAnchor(alive)) return;
      if (requestID_ == id && pending_) {
        pending_->timer.reset();
        fail();
      }
    });
  }
  co_return co_await pending->waiter;
}

void DesktopProjects::send(const json& message) {
  if (!child_ || !child_->input || !child_->input->isOpen()) {
    throw DesktopError(ErrorName::OperationError, ProjectsMessage::Failed);
  }
  std::string line = jsonCompact(message);
  line.push_back('\n');
  if (!child_->input->write(std::move(line))) {
    throw std::system_error(child_->input->error(), std::generic_category(), "write a request");
  }
}

void DesktopProjects::ingest(std::string_view bytes) {
  bool malformed = false;
  const auto result = buffer_.feed(bytes, [&](std::string_view line) {
    auto message = parseJsonObject(line);
    if (!message) {
      malformed = true;
      return false;
    }
    reply(*message);
    return true;
  });
  if (malformed || result == LineBuffer::Result::overCap) fail();
}

// A reply to the request in flight settles it; every other message is read and ignored.
void DesktopProjects::reply(json& message) {
  const auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer() || !pending_ ||
      id->get<std::int64_t>() != requestID_) {
    return;
  }
  auto taken = std::exchange(pending_, nullptr);
  if (taken->timer) queue_.cancel(*taken->timer);
  const auto result = message.find("result");
  if (result != message.end() && result->is_object()) {
    queue_.post([waiter = taken->waiter, value = std::move(*result)]() mutable {
      waiter.resume(std::move(value));
    });
    return;
  }
  const auto error = message.find("error");
  const bool unsupported = error != message.end() && error->is_object() &&
                           error->contains("code") && (*error)["code"].is_number_integer() &&
                           (*error)["code"].get<std::int64_t>() == codex::kMethodNotFound;
  auto failure =
      projectsError(ErrorName::NotSupportedError,
                    unsupported ? ProjectsMessage::Unsupported : ProjectsMessage::Failed);
  queue_.post([waiter = taken->waiter, failure]() mutable { waiter.fail(failure); });
}

void DesktopProjects::fail() {
  auto taken = std::exchange(pending_, nullptr);
  stop();
  if (!taken) return;
  if (taken->timer) queue_.cancel(*taken->timer);
  auto failure = projectsError(ErrorName::OperationError, ProjectsMessage::Failed);
  queue_.post([waiter = taken->waiter, failure]() mutable { waiter.fail(failure); });
}

void DesktopProjects::stop() {
  auto former = std::exchange(child_, nullptr);
  if (former) {
    if (former->input) former->input->close();
    if (former->output) former->output->stop();
  }
  buffer_.clear();
  if (auto taken = std::exchange(pending_, nullptr)) {
    if (taken->timer) queue_.cancel(*taken->timer);
    auto failure = projectsError(ErrorName::AbortError, ProjectsMessage::Cancelled);
    if (!anchor_.released()) {
      queue_.post([waiter = taken->waiter, failure]() mutable { waiter.fail(failure); });
    } else {
      // Going away: the waiting operation must finish while this object still exists.
      taken->waiter.fail(failure);
    }
  }
  // Closing standard input asks the app-server to end; one that ignores it gets SIGTERM, never
  // anything harder. The timer holds the process, not this object.
  if (former && former->process && former->process->running()) {
    queue_.after(options_.terminateDelay, [process = former->process] {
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
  const auto mine = child_;
  ProjectListing listing(std::move(chatGPTBackingDirectory));
  try {
    auto first = request(codex::kProjectList, pageParams(std::nullopt));
    json page = co_await std::move(first);
    while (auto cursor = listing.add(page)) {
      auto next = request(codex::kProjectList, pageParams(cursor));
      page = co_await std::move(next);
    }
  } catch (...) {
    if (child_ == mine) stop();
    throw;
  }
  replaceCatalogueRoots(listing.roots());
  json rows = listing.rows();
  const auto unique = uniqueLocalFolders();
  for (auto& row : rows) {
    const auto folder = unique.find(row["id"].get<std::string>());
    if (folder != unique.end()) row["folderKey"] = folderKey(folder->second);
  }
  if (child_ == mine) stop();
  co_return rows;
}

}  // namespace velmira
