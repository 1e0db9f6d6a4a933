// The file store as the shell sees it.
#include "store/desktop_files.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

namespace {

using nlohmann::json;

class StoreFileOperations final : public FileOperations {
 public:
  explicit StoreFileOperations(DesktopFilesServices services) : files_(services) {}

  std::string historyBytes(const std::string& token, std::int64_t offset,
                           std::int64_t count) override {
    return files_.historyBytes(token, offset, count);
  }
  std::vector<PageOperation> operations() override { return files_.operations(); }
  json perform(const std::string& op, const json& args) override {
    return files_.perform(op, args);
  }
  Task<json> pick(json args, Window& window) override {
    co_return co_await files_.pick(std::move(args), window);
  }
  bool hasOpenWrites() const override { return files_.hasOpenWrites(); }
  void abortWrites() override { files_.abortWrites(); }
  void clearHistoryReaders() override { files_.clearHistoryReaders(); }
  std::optional<std::filesystem::path> globalInstructionDirectory() const override {
    return files_.globalInstructionDirectory();
  }
  json matchInstructions(const std::string& scope, const std::filesystem::path& directory,
                         bool create) override {
    return files_.matchInstructions(scope, directory, create);
  }
  void retainInstructionMatches(
      const std::map<std::string, std::filesystem::path>& roots) override {
    files_.retainInstructionMatches(roots);
  }

 private:
  DesktopFiles files_;
};

}  // namespace

std::unique_ptr<FileOperations> makeFiles(WiringContext& context) {
  auto& platform = context.platform;
  return std::make_unique<StoreFileOperations>(DesktopFilesServices{
      context.queue, platform.standardDefaults(), context.bookmarks, platform.workspace(),
      platform.mimeTypes(), platform.bundle(), platform.openPanel()});
}

}  // namespace velmira::wiring
