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
  if (method == "item/commandExecution/requestApproval" ||
      method == "item/fileChange/requestApproval")
    return nlohmann::json{{"decision", "decline"}};
  if (method == "item/permissions/requestApproval")
    return nlohmann::json{{"permissions", nlohmann::json::object()}, {"scope", "turn"}};
  // The CLI names the user-input request "item/tool/requestUserInput"; the shorter name is
  // answered alike.
  if (method == "item/tool/requestUserInput" || method == "tool/requestUserInput")
    return nlohmann::json{{"answers", nlohmann::json::object()}};
  return std::nullopt;
}

// Built outside the coroutines: GCC 12 cannot keep braced lists of literals across a suspension.
nlohmann::json initializeParams() {
  return {{"clientInfo",
           {{"name", text::kClientName},
            {"title", text::kClientTitle},
            {"version", text::kClientVersion}}}};
}

nlohmann::json initializedMessage() {
  return {{"method", codex::kInitialized}, {"params", nlohmann::json::object()}};
}

}  // namespace

TavikCodexRPC::TavikCodexRPC(MainQueue& queue, CandidateLifecycle* lifecycle)
    : queue_(queue), lifecycle_(lifecycle) {}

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
  options.errorOutput = ErrorOutput::drain;
  std::weak_ptr<TavikCodexRPC> weak = weak_from_this();
  process_ = ChildProcess::spawn(queue_, std::move(options), [weak](const ExitStatus& status) {
    if (auto self = weak.lock()) self->childExited(status);
  });
  if (lifecycle_) lifecycle_->processStarted(process_->pid(), process_->pidfd());
  input_ = std::make_unique<PipeWriter>(queue_, process_->takeInput(), [weak](int) {
    // The child no longer reads its input: nothing sent can be answered.
    if (auto self = weak.lock()) self->stop();
  });
  output_ = std::make_unique<PipeReader>(
      queue_, process_->takeOutput(),
      [weak](std::string_view chunk) {
        if (auto self = weak.lock()) self->ingest(chunk);
      },
      [weak](int) {
        if (auto self = weak.lock()) {
          self->outputEnded_ = true;
          if (self->exited_) self->finish();
        }
      });
}

void TavikCodexRPC::childExited(const ExitStatus& status) {
  if (lifecycle_) lifecycle_->processExited(process_->pid(), status.terminationStatus());
  exited_ = true;
  // Answers the child wrote before it ended are still read; then the waiting calls fail.
  if (outputEnded_ || !output_) finish();
}

bool TavikCodexRPC::running() const { return process_ && !stopped_ && process_->running(); }

pid_t TavikCodexRPC::pid() const { return process_ ? process_->pid() : -1; }

OneShot<nlohmann::json> TavikCodexRPC::request(std::string method, nlohmann::json params) {
  const std::int64_t id = ++nextID_;
  OneShot<nlohmann::json> shot;
  pending_.emplace(id, shot);
  try {
    send({{"id", id}, {"method", std::move(method)}, {"params", std::move(params)}});
  } catch (...) {
    if (pending_.erase(id) > 0) shot.fail(std::current_exception());
    return shot;
  }
  std::weak_ptr<TavikCodexRPC> weak = weak_from_this();
  queue_.after(kCallTimeout, [weak, id] {
    auto self = weak.lock();
    if (!self) return;
    const auto found = self->pending_.find(id);
    if (found == self->pending_.end()) return;
    auto waiting = found->second;
    self->pending_.erase(found);
    waiting.fail(CreationError(text::kLinkTimedOut));
  });
  return shot;
}

Task<nlohmann::json> TavikCodexRPC::call(std::string method, nlohmann::json params) {
  auto shot = request(std::move(method), std::move(params));
  co_return co_await shot;
}

Task<void> TavikCodexRPC::handshake(std::function<bool()> cancelled) {
  auto params = initializeParams();
  co_await call(std::string(codex::kInitialize), std::move(params));
  if (cancelled && cancelled()) throw CreationError(text::kLinkInterrupted);
  auto done = initializedMessage();
  send(done);
}

void TavikCodexRPC::send(const nlohmann::json& message) {
  if (!running() || !input_) throw CreationError(text::kLinkStopped);
  std::string line = jsonSortedEscapingSlash(message);
  line += '\n';
  if (!input_->write(std::move(line)))
    throw std::system_error(input_->error() ? input_->error() : EPIPE, std::generic_category());
}

void TavikCodexRPC::ingest(std::string_view chunk) {
  if (chunk.empty() || stopped_) return;
  auto keep = shared_from_this();  // a handled line may make the engine drop this link
  const auto result =
      buffer_.feed(chunk, [this](std::string_view line) { return handleLine(line); });
  if (result == LineBuffer::Result::overCap) stop();
}

bool TavikCodexRPC::handleLine(std::string_view line) {
  const auto message = parseJsonObject(line);
  if (!message) return true;
  const auto method = message->find("method");
  const auto id = message->find("id");
  if (method != message->end() && method->is_string()) {
    const auto& name = method->get_ref<const std::string&>();
    if (id != message->end()) {
      answerServerRequest(*id, name);
    } else if (notification_) {
      const auto params = message->find("params");
      notification_(name, params != message->end() && params->is_object()
                              ? *params
                              : nlohmann::json::object());
    }
  } else if (id != message->end() && id->is_number_integer()) {
    const auto found = pending_.find(id->get<std::int64_t>());
    if (found != pending_.end()) {
      auto waiting = found->second;
      pending_.erase(found);
      const auto result = message->find("result");
      if (result != message->end() && result->is_object())
        waiting.resume(*result);
      else
        waiting.fail(CreationError(text::kLinkRefused));
    }
  }
  return !stopped_;
}

void TavikCodexRPC::answerServerRequest(const nlohmann::json& id, const std::string& method) {
  nlohmann::json reply = {{"id", id}};
  if (auto grant = grantFor(method))
    reply["result"] = std::move(*grant);
  else
    reply["error"] = {{"code", -32601}, {"message", text::kNotGranted}};
  try {
    send(reply);
  } catch (...) {
    // The child learns nothing more from a link that cannot write.
  }
}

void TavikCodexRPC::stop() {
  if (stopped_) return;
  auto keep = shared_from_this();
  stopped_ = true;
  output_.reset();
  if (input_) input_->close();
  if (process_ && process_->running()) {
    process_->signal(SIGTERM);
    // Keep the child until it is reaped, so its end is recorded after the link is gone.
    auto process = process_;
    CandidateLifecycle* lifecycle = lifecycle_;
    process_->setExitHandler([process, lifecycle](const ExitStatus& status) {
      if (lifecycle) lifecycle->processExited(process->pid(), status.terminationStatus());
    });
  }
  finish();
}

void TavikCodexRPC::finish() {
  auto waiting = std::move(pending_);
  pending_.clear();
  for (auto& [id, shot] : waiting) shot.fail(CreationError(text::kLinkInterrupted));
  if (auto ended = std::exchange(ended_, {})) ended();
}

}  // namespace velmira
