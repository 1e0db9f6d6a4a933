// The URL splitter vets addresses from outside (sign-in pages, links, Antigravity's folder
// URIs). Properties for every input:
// - an accepted URL holds no white space, control character, non-ASCII byte or backslash;
// - its parts hold only what their place allows (no "@" in the authority's parts, no ":" in a
//   plain host or the user, no "?" or "#" outside the fragment's own text), its port is a
//   number up to 65535, or -1 when none was written;
// - writing the parts out again and reading that gives the same parts;
// - the https check accepts exactly the parsed URLs that meet its rule;
// - the unchecked split of an accepted URL has the same parts, and no decoded text holds NUL.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "common/url.h"
#include "testing/fuzz_require.h"

namespace {

using velmira::ParsedUrl;

using velmira::fuzzing::require;

bool has(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

std::string written(const ParsedUrl& url) {
  std::string out = url.scheme + ":";
  const bool authority =
      !url.host.empty() || url.hasUser || url.hasPort || url.path.substr(0, 2) == "//";
  if (authority) {
    out += "//";
    if (url.hasUser) {
      out += url.user;
      if (url.hasPassword) out += ":" + url.password;
      out += "@";
    }
    out += url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    if (url.hasPort) out += ":" + (url.port >= 0 ? std::to_string(url.port) : std::string());
  }
  out += url.path;
  if (!url.query.empty()) out += "?" + url.query;
  if (!url.fragment.empty()) out += "#" + url.fragment;
  return out;
}

bool same(const ParsedUrl& a, const ParsedUrl& b) {
  return a.scheme == b.scheme && a.user == b.user && a.password == b.password && a.host == b.host &&
         a.path == b.path && a.query == b.query && a.fragment == b.fragment &&
         a.hasUser == b.hasUser && a.hasPassword == b.hasPassword && a.hasPort == b.hasPort &&
         a.port == b.port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = velmira::parseUrl(text);
  const auto approved = velmira::approvedHttps(text, {"example.com", "auth.openai.com"});
  const auto split = velmira::splitUrl(text);
  if (const auto decoded = velmira::percentDecoded(text))
    require(decoded->find('\0') == std::string::npos, "a decoded NUL byte");
  if (!url) {
    require(!approved, "the https check accepted what does not parse");
    return 0;
  }
  for (const unsigned char c : text)
    require(c > 0x20 && c < 0x7F && c != '\\', "accepted a character outside RFC 3986");
  require(!url->scheme.empty() && text.substr(0, url->scheme.size() + 1) == url->scheme + ":",
          "the scheme is not the text before the first colon");
  require(!has(url->user, "@:/?#[]") && !has(url->password, "@/?#[]"), "broken user info");
  require(!has(url->host, "@/?#[]"), "broken host");
  require(!has(url->path, "?#") && !has(url->query, "#"), "broken path or query");
  require(url->hasPassword <= url->hasUser, "a password without a user");
  require(url->port >= -1 && url->port <= 65535 && (url->hasPort || url->port == -1),
          "port out of range");

  // One splitter: the unchecked split of an accepted URL has its parts (a host as written, so
  // an IP literal keeps its brackets there).
  require(split && split->scheme == url->scheme && split->path == url->path &&
              split->query == url->query && split->fragment == url->fragment,
          "the unchecked split differs");
  require(url->host.find(':') != std::string::npos || split->host == url->host,
          "the unchecked split names another host");

  const auto again = velmira::parseUrl(written(*url));
  require(again && same(*again, *url), "the written-out URL reads differently");

  const bool meetsRule = url->scheme == "https" && !url->hasUser && !url->hasPassword &&
                         !url->hasPort &&
                         (url->host == "example.com" || url->host == "auth.openai.com");
  require(approved.has_value() == meetsRule, "the https check disagrees with its rule");
  return 0;
}
