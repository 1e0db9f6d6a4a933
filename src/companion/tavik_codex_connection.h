// TavikCodexConnection: the companion's engine. It drives at most one `codex app-server` child
// through a TavikCodexRPC link, signs the user in and out with ChatGPT through it, runs one
// generation at a time and keeps everything the application may learn in its status record.
//
// Every operation runs on the main thread and returns without suspending; background work runs
// as main-queue tasks. Each task captures `cancellationCounter_` when it starts and, after every
// suspension, acts only while it is unchanged, so an abandoned task neither changes the phase nor
// reports its failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "common/main_queue.h"
#include "common/shared_settings.h"
#include "common/task.h"
#include "common/weak_anchor.h"
#include "companion/companion_engine.h"
#include "companion/tavik_codex_request.h"
#include "companion/tavik_codex_rpc.h"
#include "companion/tavik_codex_status.h"

namespace velmira {

// What the engine takes from the machine; each default is the real one. Tests replace them.
struct TavikCodexOptions {
  // Finds the Codex CLI; default: the locator's search from the user's home folder.
  std::function<std::optional<std::filesystem::path>()> locateCodex;
  // Whether the CLI's local sign-in ports are free. The program passes the companion's probe;
  // without one the ports count as free and the CLI reports a taken port itself.
  std::function<bool()> loginPortsAvailable;
  // Time stamps of the progress record; default: the system's clock.
  WallClock* wallClock = nullptr;
  // HOME of the child; default: the user database's home folder.
  std::optional<std::filesystem::path> userHome;
  // TMPDIR, DBUS_SESSION_BUS_ADDRESS and XDG_RUNTIME_DIR for the child; default: the
  // companion's own values.
  std::optional<std::map<std::string, std::string>> passedEnvironment;
  // Certificates (PEM) the child trusts in place of the system's, as CODEX_CA_CERTIFICATE: for
  // tests against a loopback backend. Default: none, and the child's environment stays as fixed.
  std::optional<std::filesystem::path> certificateAuthorities;
  // The hosts a sign-in address may name; default: the shared sign-in hosts.
  std::optional<std::set<std::string>> signInHosts;
};

// The params of "account/read" (built outside coroutines, see the engine's sources).
nlohmann::json accountReadParams(bool refreshToken);

class TavikCodexConnection final : public CompanionEngine {
 public:
  static constexpr std::string_view kManagedLoginKey = "TavikCodexManagedLogin";
  static constexpr Duration kAccountCheckSpacing = std::chrono::seconds(2);
  static constexpr Duration kLoginPatience = std::chrono::seconds(600);

  explicit TavikCodexConnection(const CompanionEngineContext& context,
                                TavikCodexOptions options = {});
  ~TavikCodexConnection() override;

  nlohmann::json snapshot() const override { return status_.snapshot(); }
  void refreshStatus() override;
  void connect() override;
  void generate(const nlohmann::json& payload) override;
  void cancel() override;
  void disconnect() override;
  void acknowledge(const std::string& requestId) override;
  void shutdown() override;

  // The sign-in address check: "https", one of `hosts` (compared in lower case), no user or
  // password, no port or port 443.
  static bool officialLoginURL(std::string_view url, const std::set<std::string>& hosts);

  // For tests: the current link, if any, and whether a task or an account check is running.
  std::shared_ptr<TavikCodexRPC> link() const { return rpc_; }
  bool busy() const { return operation_ != nullptr; }
  bool checkingAccount() const { return accountCheck_ != nullptr; }

 private:
  friend struct TavikCodexConnectionFuzzAccess;  // feeds a turn's notifications to receive()

  // A background task's control: cancelling wakes a cancellable sleep at once.
  struct TaskControl {
    bool cancelled = false;
    std::function<void()> wake;
    // A generation whose turn runs: it waits only for the turn's end, so the end of its Codex
    // child must wake it (linkEnded), or nothing would until the time limit.
    bool awaitingTurn = false;
    bool linkEnded = false;
  };
  using TaskHandle = std::shared_ptr<TaskControl>;
  static void cancelTask(TaskHandle& task);
  // Suspends for `delay`, or until the task is cancelled, whichever comes first.
  struct CancellableSleep {
    MainQueue& queue;
    Duration delay;
    TaskHandle control;
    bool await_ready() const noexcept { return control->cancelled || control->linkEnded; }
    void await_suspend(std::coroutine_handle<> h);
    void await_resume() const noexcept {}
  };

  std::filesystem::path home() const;
  std::filesystem::path requestFolder() const { return root_ / "request"; }
  std::filesystem::path contextURL() const { return requestFolder() / "context.json"; }

  // Codex launch.
  Task<std::shared_ptr<TavikCodexRPC>> start(bool install, TaskHandle control);
  void route(const std::weak_ptr<TavikCodexRPC>& link, const std::string& method,
             const nlohmann::json& params);
  void linkEnded(const std::weak_ptr<TavikCodexRPC>& link);
  void stopLink();

  // Sign-in and sign-out.
  void restore();
  void begin(bool connectRequested);
  Task<void> signIn(std::int64_t g, bool connectRequested, TaskHandle control);
  void checkLoginAccount(bool force);
  Task<void> accountCheckTask(std::int64_t g, std::shared_ptr<TavikCodexRPC> link,
                              TaskHandle control);
  Task<void> signOut(std::int64_t g, TaskHandle control);
  bool applyAccount(const nlohmann::json& answer);
  void clearContext();

  // Generation and its notifications.
  Task<void> runGeneration(std::int64_t g, TaskHandle control, CreationPlan plan);
  void receive(const std::string& method, const nlohmann::json& params);
  void applyItem(const nlohmann::json& item);
  void completeTurn(const nlohmann::json& turn);

  MainQueue& queue_;
  std::optional<std::filesystem::path> candidateAccountHome_;
  std::filesystem::path root_;
  std::filesystem::path helper_;
  std::function<bool(const std::string&)> openBrowser_;
  UserDefaults& defaults_;
  CandidateLifecycle& lifecycle_;
  TavikCodexOptions options_;

  std::shared_ptr<TavikCodexRPC> rpc_;
  TaskHandle operation_;
  TaskHandle accountCheck_;
  std::optional<Clock::time_point> lastAccountCheck_;
  std::optional<Clock::time_point> loginStartedAt_;
  // Raised whenever work starts or is abandoned: a task holding an older value is stale.
  std::int64_t cancellationCounter_ = 0;
  std::optional<std::string> loginID_;
  std::optional<std::string> threadID_;
  std::optional<std::string> turnID_;
  bool didRestore_ = false;
  TavikCodexStatus status_;
  // Dropped with the engine, so that late callbacks of a link find no engine.
  WeakAnchor<TavikCodexConnection> anchor_{this};
};

}  // namespace velmira
