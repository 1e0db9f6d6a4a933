#include "update/update_feed.h"

#include <nlohmann/json.hpp>

#include "common/json.h"

namespace velmira {

namespace {

using nlohmann::json;

std::vector<std::uint64_t> versionParts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  if (text.empty()) return parts;
  std::uint64_t value = 0;
  size_t digits = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      if (digits == 0) return {};
      parts.push_back(value);
      value = 0;
      digits = 0;
    } else if (text[i] >= '0' && text[i] <= '9' && digits < 18) {
      value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
      ++digits;
    } else {
      return {};
    }
  }
  return parts;
}

const std::string& stringMember(const json& item, const char* key) {
  const std::string* text = jsonMember<std::string>(item, key);
  if (!text) throw FeedError(std::string("feed item without a text \"") + key + "\"");
  return *text;
}

}  // namespace

std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a), pb = versionParts(b);
  if (pa.empty() || pb.empty()) return std::nullopt;
  for (size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::uint64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

std::vector<FeedItem> parseUpdateFeed(std::string_view text) {
  if (text.size() > kMaximumFeedBytes) throw FeedError("feed too large");
  const auto document = parseJsonObject(text);
  if (!document) throw FeedError("feed is not a JSON object");
  const json& feed = *document;
  const json* items = jsonMember<json::array_t>(feed, "items");
  if (!items) throw FeedError("feed without \"items\"");
  std::vector<FeedItem> parsed;
  for (const json& item : *items) {
    if (!item.is_object()) throw FeedError("feed item is not an object");
    FeedItem out;
    out.version = stringMember(item, "version");
    if (versionParts(out.version).empty()) throw FeedError("feed item with a bad version");
    out.displayVersion =
        jsonMember(item, "displayVersion") ? stringMember(item, "displayVersion") : out.version;
    out.url = stringMember(item, "url");
    out.signature = stringMember(item, "signature");
    const auto length = jsonMember<std::int64_t>(item, "length");
    if (!length || *length < 1 || static_cast<std::uint64_t>(*length) > kMaximumArchiveBytes) {
      throw FeedError("feed item with a bad length");
    }
    out.length = static_cast<std::uint64_t>(*length);
    parsed.push_back(std::move(out));
  }
  return parsed;
}

std::optional<FeedItem> newestItem(const std::vector<FeedItem>& items) {
  const FeedItem* newest = nullptr;
  for (const auto& item : items) {
    if (!newest || compareVersions(item.version, newest->version).value_or(0) > 0) newest = &item;
  }
  if (!newest) return std::nullopt;
  return *newest;
}

}  // namespace velmira
