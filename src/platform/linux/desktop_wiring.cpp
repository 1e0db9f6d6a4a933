/*
 * Assembles one running application on the Linux desktop. The constructor fills a DesktopParts
 * bundle, moves it with the platform and main queue into a Desktop, and makes that Desktop the
 * application port's delegate. run() then blocks in the port's loop, and the destructor clears the
 * delegate before the Desktop is torn down. StoreFileOperations hands each of its calls unchanged
 * to a DesktopFiles member. The companion, agent, projects, Antigravity and skill-download parts
 * throw DesktopError("NotSupportedError") from calls that would do work, and otherwise report
 * nothing held and nothing running.
 */
#include "platform/linux/desktop_wiring.h"

#include "app/unconfigured_app_updates.h"
#include "common/app_identity.h"
#include "common/desktop_error.h"

namespace velmira::gtk {

namespace {

using nlohmann::json;

// Marked noreturn so callers such as reconcile, which returns json, may end on this call without a
// return statement.
[[noreturn]] void unavailable() { throw DesktopError("NotSupportedError"); }

class UnavailableCompanion final : public CompanionLink {
 public:
  Task<json> call(std::string, json) override {
    unavailable();
    // Never reached; the co_return makes the body a coroutine, which a function returning
    // Task<json> needs.
    co_return json();
  }
  Task<void> stop() override { co_return; }
  Task<bool> hasRunningTask() override { co_return false; }
};

class UnavailableAgent final : public AgentEndpoint {
 public:
  Task<std::string> connect(std::string, std::string) override {
    unavailable();
    co_return std::string();
  }
  void disconnect() override {}
  void stop() override {}
  bool hostLoaded() const override { return false; }
  // The callbacks given to these setters are dropped, so none of them is ever invoked.
  void setExecute(Execute) override {}
  void setMatchProject(MatchProject) override {}
  void setWorkspaceProject(WorkspaceProject) override {}
  void setHostLoadChanged(HostLoadChanged) override {}
};

class UnavailableProjects final : public CodexProjects {
 public:
  Task<json> list(std::optional<std::filesystem::path>, std::optional<std::string>) override {
    unavailable();
    co_return json();
  }
  void stop() override {}
  std::map<std::string, std::filesystem::path> instructionDirectories() const override {
    return {};
  }
  void clearInstructionDirectories() override {}
  std::optional<std::filesystem::path> instructionDirectory(
      const std::string&, const std::optional<std::string>&) override {
    return std::nullopt;
  }
  std::string unresolvedInstructionReason(const std::string&) override {
    // The same reason for every id, as no directory is ever resolved here.
    return "workspace-unavailable";
  }
  std::optional<std::string> matchedProjectID(const std::string&,
                                              const std::optional<std::string>&) override {
    return std::nullopt;
  }
};

class UnavailableAntigravity final : public AntigravityWork {
 public:
  bool enabled(const std::string&) const override { return false; }
  // Reading the state answers false, but changing it throws the error.
  void setEnabled(bool, const std::string&) override { unavailable(); }
  void suspend() override {}
  void invalidateCatalogue() override {}
  Task<json> discover(std::string, std::vector<std::string>) override {
    unavailable();
    co_return json();
  }
  // No return statement is needed because unavailable() is noreturn.
  json reconcile(const std::string&, const json&, AgentEndpoint&) override { unavailable(); }
  std::optional<std::string> active(const std::string&) const override { return std::nullopt; }
};

class UnavailableSkills final : public SkillDownloads {
 public:
  Task<json> download(json) override {
    unavailable();
    co_return json();
  }
  void cancel() override {}
  bool isDownloading() const override { return false; }
};

}  // namespace

// Each StoreFileOperations method forwards its arguments to the DesktopFiles member and returns
// its result.
std::string StoreFileOperations::historyBytes(const std::string& token, std::int64_t offset,
                                              std::int64_t count) {
  return files_.historyBytes(token, offset, count);
}
json StoreFileOperations::perform(const std::string& op, const json& args) {
  return files_.perform(op, args);
}
Task<json> StoreFileOperations::finishWrite(json args) {
  // Awaits the DesktopFiles task and hands its value back through this method's own Task; args is
  // moved along.
  co_return co_await files_.finishWrite(std::move(args));
}
Task<json> StoreFileOperations::indexManifest(json args) {
  co_return co_await files_.indexManifest(std::move(args));
}
Task<json> StoreFileOperations::readOriginalBatch(json args) {
  co_return co_await files_.readOriginalBatch(std::move(args));
}
Task<json> StoreFileOperations::pick(json args, Window& window) {
  co_return co_await files_.pick(std::move(args), window);
}
bool StoreFileOperations::hasOpenWrites() const { return files_.hasOpenWrites(); }
void StoreFileOperations::abortWrites() { files_.abortWrites(); }
void StoreFileOperations::clearHistoryReaders() { files_.clearHistoryReaders(); }
std::optional<std::filesystem::path> StoreFileOperations::globalInstructionDirectory() const {
  return files_.globalInstructionDirectory();
}
json StoreFileOperations::matchInstructions(const std::string& scope,
                                            const std::filesystem::path& directory, bool create) {
  return files_.matchInstructions(scope, directory, create);
}
void StoreFileOperations::retainInstructionMatches(
    const std::map<std::string, std::filesystem::path>& roots) {
  files_.retainInstructionMatches(roots);
}

DesktopApplication::DesktopApplication()
    : platform_(JsonBundleInfo::forRunningExecutable(),
                std::string(kFallbackApplicationIdentifier)) {
  // queue_ and bookmarks_ are declared after platform_ and before desktop_, so both are already
  // constructed when they go into the services here.
  DesktopParts parts;
  parts.files = std::make_unique<StoreFileOperations>(
      DesktopFilesServices{queue_, platform_.standardDefaults(), bookmarks_, platform_.workspace(),
                           platform_.mimeTypes(), platform_.bundle(), platform_.openPanel()});
  parts.skills = std::make_unique<UnavailableSkills>();
  parts.appUpdates = std::make_unique<UnconfiguredAppUpdates>();
  // Each factory ignores its arguments and builds a fresh refusing object per call.
  parts.makeAI = [](const std::filesystem::path&) {
    return std::make_unique<UnavailableCompanion>();
  };
  parts.makeAgent = [](const std::filesystem::path&, bool) {
    return std::make_unique<UnavailableAgent>();
  };
  parts.projects = std::make_unique<UnavailableProjects>();
  parts.antigravityProjects = std::make_unique<UnavailableAntigravity>();
  // Asks for the folder on each call rather than once at startup.
  parts.temporaryFolder = [] { return userTemporaryFolder(); };
  // parts is moved into the Desktop and is not used afterwards.
  desktop_ = std::make_unique<Desktop>(platform_, queue_, std::move(parts));
  // The port gets its delegate only after desktop_ is fully built, so it never calls into a
  // Desktop that is half made.
  platform_.port().setDelegate(desktop_.get());
  // No taskbar entry until the workspace entry chooses one.
  platform_.application().setActivationPolicy(ActivationPolicy::accessory);
}

// This body runs before any member is destroyed. The delegate is therefore cleared while desktop_
// still exists, and desktop_, declared last, is destroyed first.
DesktopApplication::~DesktopApplication() { platform_.port().setDelegate(nullptr); }

int DesktopApplication::run() {
  platform_.port().run();
  return 0;
}

}  // namespace velmira::gtk
