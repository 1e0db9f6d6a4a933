/*
 * Runs a JSON-lines child process as a JSON-RPC client. The constructor wires the link's handlers;
 * launch starts the child and reports it to the lifecycle. request and call send numbered calls
 * whose replies settle to their "result", and handshake sends initialize followed by the
 * initialized notification. Requests from the child get refusals or empty grants. stop and the
 * exit and output handlers all lead to finish, which fails every pending call and runs the ended
 * callback if one is set.
 */
#include "companion/tavik_codex_rpc.h"

#include <csignal>
#include <system_error>
#include <utility>

#include "common/codex_protocol.h"
#include "common/creation_error.h"
#include "common/json.h"
#include "companion/candidate_lifecycle.h"
#include "companion/companion_texts.h"

namespace velmira {
namespace {

namespace text = companion_text;

// What the companion answers to each request of the child: it never grants anything.
std::optional<nlohmann::json> grantFor(const std::string& method) {
  // Command execution and file changes are always declined.
  if (method == "item/commandExecution/requestApproval" ||
      method == "item/fileChange/requestApproval")
    return nlohmann::json{{"decision", "decline"}};
  // Permission requests get an empty permission set, limited to the turn.
  if (method == "item/permissions/requestApproval")
    return nlohmann::json{{"permissions", nlohmann::json::object()}, {"scope", "turn"}};
  // The CLI names the user-input request "item/tool/requestUserInput"; the shorter name is
  // answered alike.
  if (method == "item/tool/requestUserInput" || method == "tool/requestUserInput")
    return nlohmann::json{{"answers", nlohmann::json::object()}};
  // Any other method gets no grant, so answerServerRequest answers it with an error.
  return std::nullopt;
}

// Built outside the coroutines: GCC 12 cannot keep braced lists of literals across a suspension.
nlohmann::json initializeParams() {
  return {{"clientInfo",
           {{"name", text::kClientName},
            {"title", text::kClientTitle},
            {"version", text::kClientVersion}}}};
}

}  // namespace

TavikCodexRPC::TavikCodexRPC(MainQueue& queue, CandidateLifecycle* lifecycle)
    : lifecycle_(lifecycle) {
  JsonLineHandlers handlers;
  // Each event keeps this link alive: a handled line may make the engine drop it.
  handlers.owner = [this]() -> std::shared_ptr<const void> { return weak_from_this().lock(); };
  // A reply without an object "result" fails its call with kLinkRefused, detailed by the error
  // object when one is present.
  handlers.settle = [](nlohmann::json& reply) -> nlohmann::json {
    if (!jsonMember<nlohmann::json::object_t>(reply, "result")) {
      const auto* error = jsonMember<nlohmann::json::object_t>(reply, "error");
      throw CreationError(text::kLinkRefused, error ? "app-server error " + jsonCompact(*error)
                                                    : "app-server answer without a result object");
    }
    return std::move(reply["result"]);
  };
  // Notifications are dropped while no callback is set.
  handlers.notification = [this](const std::string& method, const nlohmann::json& params) {
    if (notification_) notification_(method, params);
  };
  handlers.request = [this](const std::string& method, const nlohmann::json&) {
    return answerServerRequest(method);
  };
  handlers.unreadable = [this] { stop(); };  // over the cap
  // The child no longer reads its input: nothing sent can be answered.
  handlers.inputFailed = [this](int) { stop(); };
  // finish waits for both the end of output and the exit. If the child exits while its output is
  // still open, the answers are read first, and finish runs when the output ends.
  handlers.outputEnded = [this](int) {
    outputEnded_ = true;
    if (exited_) finish();
  };
  handlers.exited = [this](const ExitStatus& status) { childExited(status); };
  // Integer ids, and messages encoded with sorted keys and escaped slashes, as the creation
  // context is.
  link_ = JsonLineChild::create(queue,
                                {.outputCap = kOutputCap,
                                 .capRule = LineCap::beforeSplitting,
                                 .encode = jsonSortedEscapingSlash,
                                 .ids = JsonLineProtocol::IdKind::integer,
                                 .resume = JsonLineProtocol::Resume::atOnce,
                                 .childMessages = true},
                                std::move(handlers));
}

// Pending calls fail, and the ended callback runs if it is still set.
TavikCodexRPC::~TavikCodexRPC() { finish(); }

void TavikCodexRPC::launch(const std::filesystem::path& executable,
                           std::vector<std::string> arguments,
                           std::map<std::string, std::string> environment,
                           const std::filesystem::path& workingFolder) {
  ChildOptions options;
  options.executable = executable;
  options.arguments = std::move(arguments);
  options.environment = std::move(environment);
  options.workingFolder = workingFolder;
  // The child's error output is read and discarded.
  options.errorOutput = ErrorOutput::drain;
  link_->launch(std::move(options));
  // The lifecycle learns the pid and pidfd only after a successful launch call.
  if (lifecycle_) lifecycle_->processStarted(pid(), link_->process()->pidfd());
}

void TavikCodexRPC::childExited(const ExitStatus& status) {
  if (lifecycle_) lifecycle_->processExited(pid(), status.terminationStatus());
  exited_ = true;
  // Answers the child wrote before it ended are still read; then the waiting calls fail.
  if (outputEnded_ || !link_->reading()) finish();
}

bool TavikCodexRPC::running() const {
  // False after stop even while the signalled child is still alive.
  return link_->process() && !stopped_ && link_->process()->running();
}

// -1 before launch.
pid_t TavikCodexRPC::pid() const { return link_->process() ? link_->process()->pid() : -1; }

OneShot<nlohmann::json> TavikCodexRPC::request(std::string method, nlohmann::json params) {
  // The id advances even when the call is refused, so ids can skip numbers.
  const std::int64_t id = ++nextID_;
  // A stopped link writes nothing and returns a shot that has already failed.
  if (!running()) {
    OneShot<nlohmann::json> stopped;
    stopped.fail(CreationError(text::kLinkStopped));
    return stopped;
  }
  // The pending call fails with kLinkTimedOut if no reply arrives within kCallTimeout.
  auto sent = link_->call(
      id, link_->encode({{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}}),
      kCallTimeout, std::make_exception_ptr(CreationError(text::kLinkTimedOut)));
  // An empty result means the write failed: the link's input error is used, or EPIPE when none was
  // recorded.
  if (sent) return *sent;
  OneShot<nlohmann::json> failed;
  failed.fail(std::system_error(link_->inputError() ? link_->inputError() : EPIPE,
                                std::generic_category()));
  return failed;
}

Task<nlohmann::json> TavikCodexRPC::call(std::string method, nlohmann::json params) {
  auto shot = request(std::move(method), std::move(params));
  co_return co_await shot;
}

Task<void> TavikCodexRPC::handshake(std::function<bool()> cancelled) {
  auto params = initializeParams();
  co_await call(std::string(codex::kInitialize), std::move(params));
  // Cancellation is checked only after initialize is answered; when cancelled, the initialized
  // notification is never sent.
  if (cancelled && cancelled()) throw CreationError(text::kLinkInterrupted);
  send(codex::initializedNotification());
}

void TavikCodexRPC::send(const nlohmann::json& message) {
  // Unlike request, send throws instead of returning a failed result.
  if (!running()) throw CreationError(text::kLinkStopped);
  if (!link_->send(message))
    throw std::system_error(link_->inputError() ? link_->inputError() : EPIPE,
                            std::generic_category());
}

void TavikCodexRPC::ingest(std::string_view chunk) { link_->ingest(chunk); }

std::optional<nlohmann::json> TavikCodexRPC::answerServerRequest(const std::string& method) {
  // The child learns nothing more from a link that cannot write.
  if (!running()) return std::nullopt;
  if (auto grant = grantFor(method)) return nlohmann::json{{"result", std::move(*grant)}};
  // -32601 is the JSON-RPC "method not found" code.
  return nlohmann::json{{"error", {{"code", -32601}, {"message", text::kNotGranted}}}};
}

void TavikCodexRPC::stop() {
  // Repeat calls do nothing.
  if (stopped_) return;
  // Keeps this object alive while handlers and finish run, since they may drop the last outside
  // owner.
  auto keep = shared_from_this();
  stopped_ = true;
  // Reading stops before the input is closed, so no further line is handled during shutdown.
  link_->stopReading();
  link_->closeInput();
  const auto& process = link_->process();
  if (process && process->running()) {
    process->signal(SIGTERM);
    // Keep the child until it is reaped, so its end is recorded after the link is gone.
    CandidateLifecycle* lifecycle = lifecycle_;
    // The handler captures the process and the lifecycle pointer rather than this, so it can still
    // run after the RPC object is gone.
    process->setExitHandler([process, lifecycle](const ExitStatus& status) {
      if (lifecycle) lifecycle->processExited(process->pid(), status.terminationStatus());
    });
  }
  finish();
}

void TavikCodexRPC::finish() {
  // takeCalls removes the pending calls, so each fails only once.
  for (auto& shot : link_->takeCalls()) shot.fail(CreationError(text::kLinkInterrupted));
  // ended_ is emptied before it runs, so a nested finish cannot run it twice.
  if (auto ended = std::exchange(ended_, {})) ended();
}

}  // namespace velmira
