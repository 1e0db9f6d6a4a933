// The file store as the shell sees it.
#include "store/desktop_files.h"
#include "wiring/wiring_context.h"

namespace velmira::wiring {

std::unique_ptr<FileOperations> makeFiles(WiringContext& context) {
  auto& platform = context.platform;
  return std::make_unique<DesktopFiles>(DesktopFilesServices{
      context.queue, platform.standardDefaults(), context.bookmarks, platform.workspace(),
      platform.mimeTypes(), platform.bundle(), platform.openPanel()});
}

}  // namespace velmira::wiring
