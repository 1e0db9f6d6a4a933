#include "app/web_resources.h"

#include <sys/mman.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/small_file.h"
#include "common/url.h"

namespace velmira {
namespace {

constexpr std::string_view kHistoryPrefix = "/.history/";

// A base-10 signed 64-bit integer with an optional leading sign and nothing else.
std::optional<std::int64_t> parseInt64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> pieces(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

struct Mapping {
  void* address = MAP_FAILED;
  std::size_t length = 0;
  ~Mapping() {
    if (address != MAP_FAILED) munmap(address, length);
  }
};

// The whole regular file at `path`, opened by the small-file layer (no final link, never
// blocking on a FIFO, regular files only) and mapped read-only rather than read, so the page's
// assets reach the engine without a copy (an empty file needs no mapping).
std::optional<SchemeResponse> readFile(const std::filesystem::path& path) {
  std::optional<UniqueFd> fd;
  try {
    fd = openRegularFile(path);
  } catch (const FileStepError&) {
    return std::nullopt;
  }
  struct stat info {};
  if (!fd || fstat(fd->get(), &info) != 0) return std::nullopt;
  SchemeResponse response;
  auto size = static_cast<std::size_t>(info.st_size);
  if (size > 0) {
    auto mapping = std::make_shared<Mapping>();
    mapping->address = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd->get(), 0);
    if (mapping->address == MAP_FAILED) return std::nullopt;
    mapping->length = size;
    response.data = static_cast<const char*>(mapping->address);
    response.size = size;
    response.owner = std::move(mapping);
  }
  return response;
}

}  // namespace

WebResources::WebResources(const std::filesystem::path& web, HistorySource& files,
                           const MimeTypes& mime)
    : files_(files), mime_(mime) {
  std::error_code error;
  root_ = std::filesystem::weakly_canonical(std::filesystem::absolute(web), error);
  if (error) root_ = std::filesystem::absolute(web).lexically_normal();
}

std::optional<SchemeResponse> WebResources::start(const SchemeRequest& request) {
  if (!request.url) return std::nullopt;
  const auto url = splitUrl(*request.url);
  if (!url || url->scheme != kAppScheme || url->host != kAppHost) return std::nullopt;
  // Decoded as the platform's URL path reads.
  const auto path = percentDecoded(url->path);
  if (!path || request.method != "GET") return std::nullopt;
  if (path->starts_with(kHistoryPrefix)) return history(*request.url, *path);
  return webFile(*request.url, *path);
}

std::optional<SchemeResponse> WebResources::history(const std::string& url, std::string_view path) {
  auto parts = pieces(path);
  if (parts.size() != 4) return std::nullopt;
  auto offset = parseInt64(parts[2]);
  auto count = parseInt64(parts[3]);
  if (!offset || !count) return std::nullopt;
  auto bytes = std::make_shared<std::string>();
  try {
    *bytes = files_.historyBytes(std::string(parts[1]), *offset, *count);
  } catch (...) {
    return std::nullopt;
  }
  SchemeResponse response;
  response.url = url;
  response.mimeType = "application/json";
  response.data = bytes->data();
  response.size = bytes->size();
  response.owner = std::move(bytes);
  return response;
}

std::optional<SchemeResponse> WebResources::webFile(const std::string& url, std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  // Appended as text: a path that starts with "/" again must not replace the root.
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(
      std::filesystem::path(root_.string() + "/" + std::string(path)), error);
  if (error) return std::nullopt;
  // A plain text prefix test: ".." and links that lead out, and the folder itself, all fail.
  if (!resolved.string().starts_with(root_.string() + "/")) return std::nullopt;
  auto response = readFile(resolved);
  if (!response) return std::nullopt;
  response->url = url;
  response->mimeType = mimeType(resolved);
  if (response->mimeType.starts_with("text/")) response->textEncoding = "utf-8";
  return response;
}

std::string WebResources::mimeType(const std::filesystem::path& file) const {
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (extension == "js" || extension == "mjs") return "text/javascript";
  if (extension == "wasm") return "application/wasm";
  if (extension == "css") return "text/css";
  if (extension == "html") return "text/html";
  if (!extension.empty()) {
    if (auto type = mime_.forExtension(extension)) return *type;
  }
  return "application/octet-stream";
}

}  // namespace velmira
