/*
 * Maps a file-name extension to a MIME type by asking GIO to guess the content type of the name
 * "file.<extension>" from the name alone.
 */
#include "platform/linux/gio_mime_types.h"

#include <gio/gio.h>

namespace velmira::gtk {

std::optional<std::string> GioMimeTypes::forExtension(const std::string& extension) const {
  // A slash or NUL would change what the built name means, so such extensions get none.
  if (extension.empty() || extension.find_first_of(std::string("/\0", 2)) != std::string::npos)
    return std::nullopt;
  const std::string name = "file." + extension;
  gboolean uncertain = FALSE;
  char* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
  if (!type) return std::nullopt;
  std::optional<std::string> mime;
  if (char* found = g_content_type_get_mime_type(type)) {
    if (std::string(found) != "application/octet-stream") mime = found;
    g_free(found);
  }
  g_free(type);
  return mime;
}

}  // namespace velmira::gtk
