// The history cache of large library manifests: DesktopFiles' "manifest-index" and
// "manifest-history-*" operations, the payload files they keep per grant, and the payload reads
// of the app scheme's history route.
//
// A full index moves the manifest's long history strings into a payload file in the grant's
// cache folder (named by its baseId) and answers a reader token for it. The token is "pending"
// until "manifest-history-groups" appends the page's groups once and seals it with the payload's
// identity; from then on historyBytes serves ranges of that file while it keeps that identity.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmira {

namespace HistoryCacheNames {
// The only file that is indexed: the manifest at the root of a granted library folder.
inline constexpr std::string_view Manifest = "Tavik资料库.json";
// The caches folder's name when the bundle has no identifier.
inline constexpr std::string_view IsolatedFolder = "velmira-isolated-history";
inline constexpr std::string_view IndexFolder = "HistoryIndex-v1";
}  // namespace HistoryCacheNames

// Manifests below this size are never indexed: the page reads them whole.
inline constexpr std::int64_t kHistoryIndexThreshold = 8 * 1024 * 1024;

}  // namespace velmira
