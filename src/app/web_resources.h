// The app-scheme handler: serves the bundle's Web folder, read-only and confined to it, and the
// history route "/.history/<token>/<offset>/<count>" from the file store. Every refusal is the
// same "missing file" answer, so the page cannot tell a bad route from a missing file.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/file_operations.h"
#include "platform/mime_types.h"
#include "platform/web_view.h"

namespace velmira {

// The start page: what every trust check compares with and what the web view loads.
inline constexpr std::string_view kEntryURL = "velmira://desktop/index.html";
inline constexpr std::string_view kAppScheme = "velmira";
inline constexpr std::string_view kAppHost = "desktop";

class WebResources final : public SchemeHandler {
 public:
  // `web` is the bundle's Web folder; its links are resolved once, here.
  WebResources(const std::filesystem::path& web, HistorySource& files, const MimeTypes& mime);

  std::optional<SchemeResponse> start(const SchemeRequest& request) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::optional<SchemeResponse> history(const std::string& url, std::string_view path);
  std::optional<SchemeResponse> webFile(const std::string& url, std::string_view path);
  std::string mimeType(const std::filesystem::path& file) const;

  std::filesystem::path root_;
  HistorySource& files_;
  const MimeTypes& mime_;
};

}  // namespace velmira
