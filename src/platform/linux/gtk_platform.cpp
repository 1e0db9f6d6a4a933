#include "platform/linux/gtk_platform.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>

#include "common/app_identity.h"
#include "common/paths.h"
#include "common/small_file.h"
#include "platform/linux/gtk_desktop_window.h"
#include "platform/linux/webkit_view.h"

namespace velmira::gtk {

namespace {

constexpr const char* kWebExtensionFile = "libvelmira-web-extension.so";
constexpr const char* kWebExtensionEntry = "webkit_web_extension_initialize_with_user_data";
constexpr std::string_view kMissingWebExtension =
    "Velmira cannot start: its bundle has no web-process extension "
    "(Resources/WebExtensions/libvelmira-web-extension.so).\n";
constexpr std::string_view kUnloadableWebExtension =
    "Velmira cannot start: its web-process extension "
    "(Resources/WebExtensions/libvelmira-web-extension.so) cannot be loaded: ";
constexpr std::string_view kWebDataFolderRefused =
    "Velmira cannot start: the page's data and cache folders must be private folders (the "
    "user's own, mode 0700): ";

// A truncated module would be mapped past its end, and touching that kills the loading process
// instead of failing its load: every table and loadable segment must lie inside the file.
// Anything but a regular file (a FIFO would hold the loader and this check alike) is refused.
std::optional<std::string> incompleteModule(const std::filesystem::path& file) {
  CappedRead read;
  try {
    read = readRegularFile(file, kMaximumBundleFileBytes, FinalLink::follow);
  } catch (const FileStepError& error) {
    return error.what();
  }
  if (read.status == CappedRead::Status::notRegular) return "it is not a regular file";
  if (read.status == CappedRead::Status::tooLarge) return "the file is too large";
  const std::string& bytes = read.bytes;
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof header || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
      bytes[EI_CLASS] != ELFCLASS64) {
    return std::nullopt;  // not a 64-bit module at all: the loader says so itself
  }
  std::memcpy(&header, bytes.data(), sizeof header);
  const auto inside = [&](std::uint64_t offset, std::uint64_t length) {
    return offset <= bytes.size() && length <= bytes.size() - offset;
  };
  if (header.e_phentsize != sizeof(Elf64_Phdr) ||
      !inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr)) ||
      !inside(header.e_shoff, std::uint64_t{header.e_shnum} * header.e_shentsize)) {
    return "the file is incomplete";
  }
  for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
    Elf64_Phdr segment{};
    std::memcpy(&segment, bytes.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == PT_LOAD && !inside(segment.p_offset, segment.p_filesz)) {
      return "the file is incomplete";
    }
  }
  return std::nullopt;
}

// Loads the extension as the web process will (lazy binding, its entry point looked up) and
// answers why it cannot be, or nothing. WebKit itself only logs such a failure and runs the page
// without its bridge.
std::optional<std::string> extensionLoadFailure(const std::filesystem::path& file) {
  if (auto incomplete = incompleteModule(file)) return incomplete;
  ::dlerror();
  void* module = ::dlopen(file.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!module) {
    const char* why = ::dlerror();
    return why ? why : "unknown error";
  }
  std::optional<std::string> failure;
  if (!::dlsym(module, kWebExtensionEntry)) failure = std::string("no ") + kWebExtensionEntry;
  ::dlclose(module);
  return failure;
}

// Velmira's mark, which the status item shows too.
constexpr const char* kMarkFile = "Web/velmira-mark-monochrome.svg";
constexpr int kIconSize = 128;

// Velmira's mark as a window icon, or none when the bundle has no readable mark.
GdkPixbuf* loadMarkIcon(const std::filesystem::path& resources) {
  const auto svg = readBundleFile(resources / kMarkFile);
  if (!svg) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  g_signal_connect(loader, "size-prepared",
                   G_CALLBACK(+[](GdkPixbufLoader* self, int, int, gpointer) {
                     gdk_pixbuf_loader_set_size(self, kIconSize, kIconSize);
                   }),
                   nullptr);
  GError* error = nullptr;
  const bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(svg->data()),
                                              svg->size(), &error) &&
                      gdk_pixbuf_loader_close(loader, &error);
  if (error) {
    // The window then shows the desktop's default icon; the bundle's fault is named here.
    std::cerr << "Velmira: the mark " << kMarkFile << " is no image: " << error->message << "\n";
    g_error_free(error);
  }
  GdkPixbuf* icon = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (icon) g_object_ref(icon);
  g_object_unref(loader);
  return icon;
}

}  // namespace

GtkPlatform::GtkPlatform(JsonBundleInfo bundle, const std::string& fallbackIdentifier)
    : identifier_(bundle.identifier().value_or(fallbackIdentifier)),
      bundle_(std::move(bundle)),
      defaults_(FileUserDefaults::fileForSuite(identifier_)),
      icon_(loadMarkIcon(bundle_.resources().value_or(bundle_.contents() / "Resources"))) {}

GtkPlatform::~GtkPlatform() {
  if (icon_) g_object_unref(icon_);
}

std::unique_ptr<Window> GtkPlatform::makeWindow(const WindowSpec& spec, WindowDelegate& delegate) {
  auto window = std::make_unique<GtkDesktopWindow>(spec, delegate, application_);
  // The taskbar entry and the window switcher show the mark rather than a generic icon.
  if (icon_) gtk_window_set_icon(window->gtkWindow(), icon_);
  return window;
}

std::unique_ptr<WebView> GtkPlatform::makeWebView(const WebViewConfiguration& configuration,
                                                  WebViewDelegate& delegate) {
  WebKitView::Folders folders;
  folders.extensions =
      bundle_.resources().value_or(bundle_.contents() / "Resources") / "WebExtensions";
  // Without the extension the page has no bridge, and the window would take every click.
  const auto extension = folders.extensions / kWebExtensionFile;
  if (::access(extension.c_str(), R_OK) != 0) {
    std::cerr << kMissingWebExtension;
    return nullptr;
  }
  if (auto failure = extensionLoadFailure(extension)) {
    std::cerr << kUnloadableWebExtension << *failure << "\n";
    return nullptr;
  }
  // The page's own storage, per application as the platform keeps it.
  folders.data = xdgDataHome() / identifier_ / "WebKit";
  folders.cache = xdgCacheHome() / identifier_ / "WebKit";
  try {
    return std::make_unique<WebKitView>(configuration, delegate, folders);
  } catch (const PrivateFolderError& error) {
    std::cerr << kWebDataFolderRefused << error.what() << "\n";
    return nullptr;
  } catch (const std::system_error& error) {
    std::cerr << kWebDataFolderRefused << error.what() << "\n";
    return nullptr;
  }
}

}  // namespace velmira::gtk
