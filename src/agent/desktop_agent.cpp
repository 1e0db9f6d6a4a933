#include "agent/desktop_agent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <vector>

#include "agent/agent_files.h"
#include "agent/desktop_agent_internal.h"
#include "common/app_identity.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/private_listener.h"
#include "common/sha256.h"
#include "common/text.h"
#include "common/unique_fd.h"
#include "common/uuid.h"

namespace velmira {
namespace {

constexpr std::string_view kAgentDirectoryKey = "VelmiraAgentDirectory";
constexpr std::string_view kAgentHostDirectoryKey = "VelmiraAgentHostDirectory";

// 12 hexadecimal digits of the application identifier's SHA-256: the socket folder's name.
std::string identifierDigits(std::string_view applicationIdentifier) {
  const Sha256Digest digest = sha256(applicationIdentifier);
  std::string digits;
  char hex[3];
  for (int i = 0; i < 6; ++i) {
    std::snprintf(hex, sizeof hex, "%02x", digest[static_cast<std::size_t>(i)]);
    digits += hex;
  }
  return digits;
}

// "<user temporary folder>/agent-<12 hex digits>": one folder per user and application, shared
// by both endpoints, where no other user can take it first, move it or remove it. None when
// the user has no home: the connect then fails.
std::filesystem::path socketFolder(const TemporaryFolderPlaces& places, const std::string& digits) {
  try {
    return userTemporaryFolderPath(places) / ("agent-" + digits);
  } catch (const std::exception&) {
    return {};
  }
}

DesktopAgentPaths makePaths(const BundleInfo& bundle, std::filesystem::path resources,
                            bool antigravity, const DesktopAgentOptions& options) {
  DesktopAgentPaths paths;
  paths.antigravity = antigravity;
  paths.resources = std::move(resources);
  if (auto root = bundle.string(std::string(kAgentDirectoryKey))) {
    paths.root = *root;
  } else {
    // Links above the XDG folder (a home at /home -> /var/home) are resolved there, so that the
    // private folder rule checks only the folders it makes.
    paths.root = xdgDataHome() / "Velmira Native" / "Agent";
  }
  paths.bin = paths.root / "bin";
  paths.toolExecutable =
      paths.bin / (antigravity ? "velmira-antigravity-mcp" : "velmira-project-mcp");
  if (auto host = bundle.string(std::string(kAgentHostDirectoryKey))) paths.hostDirectory = *host;
  const std::string identifier =
      bundle.identifier().value_or(std::string(kFallbackApplicationIdentifier));
  const std::string digits = identifierDigits(identifier);
  const std::string socket = antigravity ? "antigravity.sock" : "control.sock";
  const auto folder = options.socketFolder.value_or(socketFolder(options.temporaryFolder, digits));
  paths.socketPath = folder.empty() ? std::string() : (folder / socket).string();
  // Where earlier versions had it, in the shared /tmp, by the real user id they named it after.
  paths.formerSocketPaths = {"/tmp/velmira-agent-" + std::to_string(::getuid()) + "-" + digits +
                             "/" + socket};
  return paths;
}

}  // namespace

DesktopAgent::DesktopAgent(MainQueue& queue, const BundleInfo& bundle,
                           std::filesystem::path resources, bool antigravity,
                           std::shared_ptr<DesktopAgentInstaller> installer,
                           DesktopAgentOptions options)
    : queue_(queue),
      paths_(makePaths(bundle, std::move(resources), antigravity, options)),
      installer_(std::move(installer)),
      options_(std::move(options)) {}

DesktopAgent::~DesktopAgent() {
  anchor_.release();  // waits for a listener thread that is posting a request
  if (hostExpiry_) queue_.cancel(*hostExpiry_);
  if (installation_ && !installation_->finished && installer_) installer_->stop();
  listener_.reset();
}

void DesktopAgent::directory(const std::filesystem::path& folder) {
  try {
    ensurePrivateFolder(folder, {.create = true, .createParents = true, .requireAbsolute = true});
  } catch (const PrivateFolderError&) {
    throw DesktopError(ErrorName::NotAllowedError, AgentMessage::ConnectionFailed);
  }
}

void DesktopAgent::write(const nlohmann::json& value, const std::filesystem::path& file) {
  replaceFile(file, jsonSortedEscapingSlash(value), 0600);
}

Task<std::string> DesktopAgent::connect(std::string library, std::string binding) {
  auto fits = [](const std::string& id) {
    return !id.empty() && graphemeCount(id) <= maximumIdCharacters;
  };
  if (!fits(library) || !fits(binding))
    throw DesktopError::failure("connect: library or binding id empty or too long");
  if (paired() && *libraryID_ == library && *bindingID_ == binding) co_return *connectionID_;

  disconnect();
  const std::uint64_t generation = generation_;
  const auto life = anchor_.weak();
  if (!installation_) {
    installation_ = std::make_shared<Installation>();
    spawn(install(), {});
  }
  const auto installation = installation_;
  co_await installation->wait();
  if (!lockAnchor(life)) throw DesktopError(ErrorName::AbortError, AgentMessage::PairingRevoked);
  if (installation->error) {
    if (installation_ == installation) installation_.reset();
    throw DesktopError(ErrorName::OperationError, AgentMessage::ConnectionFailed);
  }
  if (generation_ != generation)
    throw DesktopError(ErrorName::AbortError, AgentMessage::PairingRevoked);

  if (!listener_) startListener();
  connectionID_ = Uuid::random().string();
  libraryID_ = std::move(library);
  bindingID_ = std::move(binding);
  co_return *connectionID_;
}

// Runs the installer once and reports to every connect waiting on this installation, also when
// the endpoint has since dropped it (a stop) or gone away.
Task<void> DesktopAgent::install() {
  const auto installation = installation_;
  const auto installer = installer_;
  std::exception_ptr error;
  try {
    if (!installer) throw DesktopError::failure("no installer");
    co_await installer->prepare(paths_);
  } catch (...) {
    error = std::current_exception();
  }
  installation->finish(error);
}

void DesktopAgent::startListener() {
  const auto folder = std::filesystem::path(paths_.socketPath).parent_path();
  if (!options_.socketFolder) {
    // The folders above it are checked at every start of a listener, and must still be where
    // the socket path (which the hosts' configuration names) says.
    try {
      if (userTemporaryFolder(options_.temporaryFolder) != folder.parent_path())
        throw PrivateFolderError("agent socket folder moved: " + folder.native());
    } catch (const PrivateFolderError&) {
      throw DesktopError(ErrorName::NotAllowedError, AgentMessage::ConnectionFailed);
    }
  }
  directory(folder);
  // Only a socket of this user may be in the way: one a listener that ended left behind.
  try {
    removeStaleSocket(paths_.socketPath, StaleSocketItems::sockets, "agent socket");
  } catch (const std::system_error& error) {
    throw DesktopError::failure(error.what());
  }
  // The listener's threads hold the endpoint only weakly and touch nothing of it but its queue,
  // and that only while it stands: a request that arrives after the endpoint is gone is
  // answered "CONNECTION_DISABLED".
  auto receive = [life = anchor_.weak(), &queue = queue_](nlohmann::json request,
                                                          DesktopAgentListener::Completion done) {
    const bool posted = whileAnchored(life, [&] {
      queue.post([life, request = std::move(request), done = std::move(done)]() mutable {
        DesktopAgent* agent = lockAnchor(life);
        if (agent == nullptr) {
          done(refusal(AgentReplyCode::ConnectionDisabled));
          return;
        }
        spawn<nlohmann::json>(agent->receive(std::move(request)),
                              [done](std::variant<std::exception_ptr, nlohmann::json> outcome) {
                                done(outcome.index() == 1
                                         ? std::get<1>(std::move(outcome))
                                         : refusal(AgentReplyCode::ConnectionDisabled));
                              });
      });
    });
    if (!posted) done(refusal(AgentReplyCode::ConnectionDisabled));
  };
  listener_ = std::make_unique<DesktopAgentListener>(paths_.socketPath, options_.heartbeatInterval,
                                                     options_.responseDeadline, std::move(receive),
                                                     options_.listener);
}

void DesktopAgent::disconnect() {
  if (hostExpiry_) queue_.cancel(*hostExpiry_);
  hostExpiry_.reset();
  hostLoaded_ = false;
  threadFolders_.clear();
  ++generation_;
  connectionID_.reset();
  libraryID_.reset();
  bindingID_.reset();
}

void DesktopAgent::stop() {
  disconnect();
  if (installer_) installer_->stop();
  installation_.reset();
  listener_.reset();
}

}  // namespace velmira
