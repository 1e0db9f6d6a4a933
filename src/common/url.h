// The one splitter of absolute URLs (RFC 3986): strict, good enough to vet outside addresses
// before the system opens them, or as written for the addresses the system itself made; and
// the one percent-decoder.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace velmira {

// The parts as written (no percent-decoding, no case folding). `host` of an IP literal is
// given without its brackets.
struct ParsedUrl {
  std::string scheme, user, password, host, path, query, fragment;
  bool hasUser = false, hasPassword = false, hasPort = false;
  int port = -1;  // -1 when there is no port or it is empty ("host:")
};

// None unless `text` is an absolute URL made only of the characters RFC 3986 allows, with
// valid percent escapes: white space, control characters, non-ASCII bytes, a backslash or a
// second "@" refuse it rather than being repaired.
std::optional<ParsedUrl> parseUrl(std::string_view text);

// The same parts of a URL the system's own web view made (it leaves some characters RFC 3986
// does not allow unescaped, "[" or "|" in a path), by the same rule but without checking them:
// none only without a scheme. The host is what follows the last "@" up to the first ":"; the
// user, password and port are not kept.
std::optional<ParsedUrl> splitUrl(std::string_view text);

// `text` with each "%XX" decoded. None when an escape is malformed (as a URL's path is then
// unreadable) or decodes to a NUL byte, which would cut a path short at the file system.
std::optional<std::string> percentDecoded(std::string_view text);

// The address check for outside pages and sign-in addresses: the URL parses, its scheme is
// exactly "https", it has an authority whose host is in `hosts` (exact string match), and it
// has no user, no password and no port (an empty port counts as a port).
std::optional<ParsedUrl> approvedHttps(std::string_view text, const std::set<std::string>& hosts);

}  // namespace velmira
