// Puts the application together on the Linux desktop: the platform, the main queue on the GTK
// main loop, the components `Desktop` owns, and `Desktop` itself.
//
// Components whose subsystems this build does not contain yet are stood in for by
// `Unavailable*` objects that refuse every request with a DesktopError (or report nothing
// running), so the shell starts and every other operation works; each is one line to replace
// in makeDesktopParts().
#pragma once

#include <memory>

#include "app/desktop.h"
#include "common/glib_queue.h"
#include "platform/linux/gtk_platform.h"
#include "store/desktop_files.h"
#include "store/linux_bookmarks.h"

namespace velmira::gtk {

// The file store as the shell sees it.
class StoreFileOperations final : public FileOperations {
 public:
  explicit StoreFileOperations(DesktopFilesServices services) : files_(services) {}

  std::string historyBytes(const std::string& token, std::int64_t offset,
                           std::int64_t count) override;
  nlohmann::json perform(const std::string& op, const nlohmann::json& args) override;
  Task<nlohmann::json> finishWrite(nlohmann::json args) override;
  Task<nlohmann::json> indexManifest(nlohmann::json args) override;
  Task<nlohmann::json> readOriginalBatch(nlohmann::json args) override;
  Task<nlohmann::json> pick(nlohmann::json args, Window& window) override;
  bool hasOpenWrites() const override;
  void abortWrites() override;
  void clearHistoryReaders() override;
  std::optional<std::filesystem::path> globalInstructionDirectory() const override;
  nlohmann::json matchInstructions(const std::string& scope, const std::filesystem::path& directory,
                                   bool create) override;
  void retainInstructionMatches(const std::map<std::string, std::filesystem::path>& roots) override;

 private:
  DesktopFiles files_;
};

// Everything one running application is made of, in construction order.
class DesktopApplication {
 public:
  DesktopApplication();
  ~DesktopApplication();
  // Runs until the application terminates; answers the process exit status.
  int run();

 private:
  GtkPlatform platform_;
  GLibQueue queue_;
  LinuxBookmarks bookmarks_;
  std::unique_ptr<Desktop> desktop_;
};

}  // namespace velmira::gtk
