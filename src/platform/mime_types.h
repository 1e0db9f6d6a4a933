// MIME types by file-name extension.
#pragma once

#include <optional>
#include <string>

namespace velmira {

class MimeTypes {
 public:
  virtual ~MimeTypes() = default;
  // The preferred MIME type for a file-name extension (without the dot), or none.
  virtual std::optional<std::string> forExtension(const std::string& extension) const = 0;
};

}  // namespace velmira
