// ChatGPT sign-in and sign-out through the Codex child.
#include <cctype>

#include "common/codex_protocol.h"
#include "common/creation_error.h"
#include "common/json.h"
#include "common/url.h"
#include "companion/companion_texts.h"
#include "companion/tavik_codex_connection.h"
#include "platform/user_defaults.h"

namespace velmira {
namespace {

namespace text = companion_text;

}  // namespace

// Built outside the coroutines: GCC 12 cannot keep braced lists of literals across a suspension.
nlohmann::json accountReadParams(bool refreshToken) { return {{"refreshToken", refreshToken}}; }
nlohmann::json loginStartParams() { return {{"type", "chatgpt"}}; }

bool TavikCodexConnection::officialLoginURL(std::string_view url,
                                            const std::set<std::string>& hosts) {
  const auto parsed = parseUrl(url);
  if (!parsed || parsed->scheme != "https") return false;
  std::string host = parsed->host;
  for (auto& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!hosts.contains(host)) return false;
  if (parsed->hasUser || parsed->hasPassword) return false;
  return !parsed->hasPort || parsed->port == 443;
}

void TavikCodexConnection::refreshStatus() {
  restore();
  if (status_.phase == phase::kWaitingLogin) checkLoginAccount(false);
}

void TavikCodexConnection::restore() {
  if (didRestore_) return;
  didRestore_ = true;
  const auto flag = defaults_.get(std::string(kManagedLoginKey));
  const bool managed = flag && flag->is_boolean() && flag->get<bool>();
  std::error_code error;
  if (!managed && !std::filesystem::is_directory(home(), error)) return;
  if (operation_) return;
  if (!rpc_) begin(false);
}

void TavikCodexConnection::connect() {
  if (operation_) return;
  if (status_.phase == phase::kConnecting || status_.phase == phase::kWaitingLogin ||
      status_.phase == phase::kRunning)
    return;
  didRestore_ = true;
  begin(true);
}

void TavikCodexConnection::begin(bool connectRequested) {
  const auto g = ++cancellationCounter_;
  cancelTask(accountCheck_);
  loginStartedAt_.reset();
  status_.state(phase::kConnecting, text::kConnectingDetail);
  auto control = std::make_shared<TaskControl>();
  operation_ = control;
  spawn(signIn(g, connectRequested, control));
}

Task<void> TavikCodexConnection::signIn(std::int64_t g, bool connectRequested, TaskHandle control) {
  std::exception_ptr failure;
  try {
    auto link = co_await start(connectRequested, control);
    if (cancellationCounter_ != g) co_return;
    if (control->cancelled) throw std::runtime_error("cancelled");
    auto readParams = accountReadParams(true);
    const auto account =
        co_await link->call(std::string(codex::kAccountRead), std::move(readParams));
    if (cancellationCounter_ != g) co_return;
    if (applyAccount(account)) {
      status_.state(phase::kConnected, text::kConnectedDetail);
    } else if (!connectRequested) {
      status_.state(phase::kDisconnected, text::kLoginExpiredDetail);
    } else {
      const bool portsFree = options_.loginPortsAvailable ? options_.loginPortsAvailable() : true;
      if (!portsFree) throw CreationError(text::kLoginPortsBusy);
      auto loginParams = loginStartParams();
      const auto login =
          co_await link->call(std::string(codex::kAccountLoginStart), std::move(loginParams));
      if (cancellationCounter_ != g) co_return;
      const auto* url = jsonMember<std::string>(login, "authUrl");
      const auto* id = jsonMember<std::string>(login, "loginId");
      const auto hosts = options_.signInHosts ? *options_.signInHosts : signInHosts();
      if (!url || !id || !officialLoginURL(*url, hosts))
        throw CreationError(text::kLoginURLUnverified);
      loginID_ = *id;
      loginStartedAt_ = queue_.now();
      lastAccountCheck_.reset();
      status_.state(phase::kWaitingLogin, text::kWaitingLoginDetail);
      if (!openBrowser_ || !openBrowser_(*url)) throw CreationError(text::kBrowserRefused);
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancellationCounter_ != g) co_return;
  if (failure) status_.failed(failure);
  operation_.reset();
}

void TavikCodexConnection::checkLoginAccount(bool force) {
  if (status_.phase != phase::kWaitingLogin || accountCheck_) return;
  if (!rpc_ || !rpc_->running()) {
    status_.failed(text::kLoginInterrupted);
    return;
  }
  const auto now = queue_.now();
  if (!force && lastAccountCheck_ && now - *lastAccountCheck_ < kAccountCheckSpacing) return;
  lastAccountCheck_ = now;
  auto control = std::make_shared<TaskControl>();
  accountCheck_ = control;
  spawn(accountCheckTask(cancellationCounter_, rpc_, control));
}

Task<void> TavikCodexConnection::accountCheckTask(std::int64_t g,
                                                  std::shared_ptr<TavikCodexRPC> link,
                                                  TaskHandle control) {
  std::exception_ptr failure;
  nlohmann::json account;
  try {
    auto params = accountReadParams(false);
    account = co_await link->call(std::string(codex::kAccountRead), std::move(params));
  } catch (...) {
    failure = std::current_exception();
  }
  if (cancellationCounter_ != g) co_return;
  if (failure) {
    status_.failed(failure);
  } else if (status_.phase == phase::kWaitingLogin) {
    if (applyAccount(account)) {
      loginID_.reset();
      loginStartedAt_.reset();
      status_.state(phase::kConnected, text::kConnectedAfterLoginDetail);
    } else if (loginStartedAt_ && queue_.now() - *loginStartedAt_ > kLoginPatience) {
      status_.failed(text::kLoginTimedOut);
    }
  }
  if (accountCheck_ == control) accountCheck_.reset();
}

bool TavikCodexConnection::applyAccount(const nlohmann::json& answer) {
  if (const auto* found = jsonMember<nlohmann::json::object_t>(answer, "account")) {
    const auto* type = jsonMember<std::string>(*found, "type");
    if (type && *type == "chatgpt") {
      const auto* email = jsonMember<std::string>(*found, "email");
      status_.authenticated = true;
      status_.accountLabel = email ? *email : std::string(text::kAccountFallbackLabel);
      defaults_.set(std::string(kManagedLoginKey), true);
      return true;
    }
  }
  status_.authenticated = false;
  status_.accountLabel.clear();
  return false;
}

void TavikCodexConnection::disconnect() {
  const auto g = ++cancellationCounter_;
  cancelTask(operation_);
  stopLink();
  clearContext();
  status_.result.reset();
  cancelTask(accountCheck_);
  loginStartedAt_.reset();
  threadID_.reset();
  turnID_.reset();
  loginID_.reset();
  status_.state(phase::kDisconnecting, text::kDisconnectingDetail);
  auto control = std::make_shared<TaskControl>();
  operation_ = control;
  spawn(signOut(g, control));
}

Task<void> TavikCodexConnection::signOut(std::int64_t g, TaskHandle control) {
  bool confirmed = false;
  std::shared_ptr<TavikCodexRPC> link;
  try {
    link = co_await start(false, control);
    if (cancellationCounter_ != g) co_return;
    co_await link->call(std::string(codex::kAccountLogout), nlohmann::json::object());
    confirmed = true;
  } catch (...) {
  }
  if (cancellationCounter_ != g) co_return;
  if (confirmed) {
    if (rpc_ == link) rpc_.reset();
    link->stop();
    status_.authenticated = false;
    status_.accountLabel.clear();
    defaults_.remove(std::string(kManagedLoginKey));
    status_.state(phase::kDisconnected, text::kDisconnectedDetail);
  } else {
    status_.failed(text::kSignOutFailed);
  }
  operation_.reset();
}

}  // namespace velmira
