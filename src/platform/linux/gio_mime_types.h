// MIME types by file-name extension from the shared MIME database (GIO content types).
#pragma once

#include "platform/mime_types.h"

namespace velmira::gtk {

class GioMimeTypes final : public MimeTypes {
 public:
  // None for an empty or unknown extension; GIO's "no idea" type application/octet-stream is
  // reported as none too, so callers apply their own fallback.
  std::optional<std::string> forExtension(const std::string& extension) const override;
};

}  // namespace velmira::gtk
