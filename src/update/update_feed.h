// The update feed: what the feed address answers, and how its newest item is chosen.
//
// The feed is one JSON object, at most 1 MiB, served over HTTPS:
//
//   {
//     "items": [
//       {
//         "version": "1.2.3",
//         "displayVersion": "1.2.3",
//         "url": "https://updates.example.com/downloads/velmira-macos-1.2.3-intel.zip",
//         "length": 48211456,
//         "signature": "<base64 of the 64-byte Ed25519 signature of the whole archive>"
//       }
//     ]
//   }
//
// "version" is dot-separated decimal numbers (compared number by number, missing ones counting
// as 0); "displayVersion" is optional (the version when absent); "length" is the archive's exact
// size in bytes (1 B to 1 GiB). The archive is a ZIP file whose entries all lie in one folder
// named like the installed bundle folder ("Velmira.app/Contents/..."), and whose
// Contents/Info.json says the item's "version" as its "CFBundleShortVersionString" (the
// signature covers the archive only, so this is what ties it to the item). The signature is made
// with the private key whose public half is the bundle's Info entry "VelmiraUpdatePublicKey"
// (base64 of the 32-byte raw Ed25519 key). Other members are ignored; any missing or mistyped
// member above makes the whole feed unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace velmira {

inline constexpr std::uint64_t kMaximumFeedBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaximumArchiveBytes = 1024ull * 1024 * 1024;

struct FeedItem {
  std::string version;
  std::string displayVersion;
  std::string url;
  std::uint64_t length = 0;
  std::string signature;  // base64, as the feed gives it
};

struct FeedError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The feed's items in the order given. Throws FeedError.
std::vector<FeedItem> parseUpdateFeed(std::string_view text);

// Negative, zero or positive as `a` is older than, equal to or newer than `b`; none when either
// is not made of dot-separated decimal numbers.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// The newest item (the first of equals), or none for an empty feed.
std::optional<FeedItem> newestItem(const std::vector<FeedItem>& items);

}  // namespace velmira
