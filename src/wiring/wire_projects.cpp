// The Codex app-server client that serves the page's project list and instruction folders.
#include "codex/desktop_projects.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

namespace {

class WiredProjects final : public CodexProjects {
 public:
  explicit WiredProjects(MainQueue& queue) : projects_(queue) {}

  Task<nlohmann::json> list(std::optional<std::filesystem::path> backing,
                            std::optional<std::string> hostDirectory) override {
    std::optional<std::string> folder;
    if (backing) folder = backing->string();
    co_return co_await projects_.list(std::move(folder), std::move(hostDirectory));
  }
  void stop() override { projects_.stop(); }
  std::map<std::string, std::filesystem::path> instructionDirectories() const override {
    const auto& directories = projects_.roots().instructionDirectories();
    return {directories.begin(), directories.end()};
  }
  void clearInstructionDirectories() override { projects_.roots().clearInstructionDirectories(); }
  std::optional<std::filesystem::path> instructionDirectory(
      const std::string& projectID, const std::optional<std::string>& previous) override {
    auto folder = projects_.roots().instructionDirectory(projectID, previous);
    if (!folder) return std::nullopt;
    return std::filesystem::path(*folder);
  }
  std::string unresolvedInstructionReason(const std::string& projectID) override {
    return projects_.roots().unresolvedInstructionReason(projectID);
  }
  std::optional<std::string> matchedProjectID(
      const std::string& projectID, const std::optional<std::string>& directory) override {
    return projects_.roots().matchedProjectID(projectID, directory);
  }

 private:
  DesktopProjects projects_;
};

}  // namespace

std::unique_ptr<CodexProjects> makeProjects(WiringContext& context) {
  return std::make_unique<WiredProjects>(context.queue);
}

}  // namespace velmira::wiring
