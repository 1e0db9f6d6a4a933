#include "platform/linux/json_bundle_info.h"

#include <fstream>
#include <iterator>

namespace velmira::gtk {

JsonBundleInfo JsonBundleInfo::forRunningExecutable() {
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  return JsonBundleInfo(program.parent_path().parent_path());
}

JsonBundleInfo::JsonBundleInfo(std::filesystem::path contents) : contents_(std::move(contents)) {
  std::ifstream in(contents_ / "Info.json", std::ios::binary);
  if (!in) return;
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_object()) info_ = std::move(parsed);
}

std::optional<std::filesystem::path> JsonBundleInfo::resources() const {
  std::error_code error;
  auto folder = contents_ / "Resources";
  if (!std::filesystem::is_directory(folder, error)) return std::nullopt;
  return folder;
}

std::optional<std::string> JsonBundleInfo::identifier() const {
  auto id = string("CFBundleIdentifier");
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::optional<std::string> JsonBundleInfo::string(const std::string& key) const {
  auto it = info_.find(key);
  if (it == info_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace velmira::gtk
