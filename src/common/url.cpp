/*
 * Splits absolute URLs into scheme, authority, path, query and fragment, strictly for parseUrl and
 * unchecked for splitUrl, and percent-decodes text. urlPlaces only finds where the parts lie;
 * parseUrl then checks each part's characters and hands the authority to parseAuthority for user,
 * host and port, and approvedHttps applies its rule to parseUrl's result.
 */
#include "common/url.h"

#include <charconv>

namespace velmira {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=': return true;
    default: return false;
  }
}

// Every character is unreserved, a sub-delimiter, one of `extra`, or part of a valid "%XX".
bool validComponent(std::string_view s, std::string_view extra) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after the "%": "%2" at the end or "%zz" refuses the
      // component.
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// IPv6 (and IPv4-in-IPv6) literals; the rarely seen "vX." future forms are not accepted.
bool validIpLiteral(std::string_view s) {
  if (s.find(':') == std::string_view::npos) return false;
  for (const char c : s)
    if (!isHex(c) && c != ':' && c != '.') return false;
  return true;
}

// The places of a URL's parts as written: scheme ":" ["//" authority] path ["?" query]
// ["#" fragment], the fragment cut off first. Nothing is checked but that a scheme is there.
struct UrlPlaces {
  std::string_view scheme, authority, path, query, fragment;
  bool hasAuthority = false;
};

std::optional<UrlPlaces> urlPlaces(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  UrlPlaces places;
  places.scheme = text.substr(0, colon);
  std::string_view rest = text.substr(colon + 1);
  // The fragment is cut first, so a "?" after "#" stays in the fragment, as in "f?g".
  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    places.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    places.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  // Only text starting with "//" has an authority; it runs to the first "/" and the rest, that
  // slash included, is the path.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    places.authority = rest.substr(0, slash);
    places.hasAuthority = true;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  places.path = rest;
  return places;
}

bool validScheme(std::string_view scheme) {
  if (!isAlpha(scheme[0])) return false;
  for (const char c : scheme.substr(1))
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

// The user information, host and port of a checked URL into `url`; false when a part holds
// what its place does not allow.
bool parseAuthority(std::string_view authority, ParsedUrl& url) {
  // The first "@" ends the user information; a second one lands in the host and fails
  // validComponent there, since "@" is not allowed in a host.
  if (const auto at = authority.find('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // A ":" is allowed in user information; the first one splits user from password, so "user:pw"
    // gives "user" and "pw", and "a:b:c" gives the password "b:c".
    if (!validComponent(userinfo, ":")) return false;
    url.hasUser = true;
    const auto split = userinfo.find(':');
    url.user = std::string(userinfo.substr(0, split));
    if (split != std::string_view::npos) {
      url.hasPassword = true;
      url.password = std::string(userinfo.substr(split + 1));
    }
  }

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The literal lies between the brackets: "[::1]" gives "::1".
    const std::string_view literal = authority.substr(1, close - 1);
    if (!validIpLiteral(literal)) return false;
    url.host = std::string(literal);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // After "]" only ":" and a port may follow; "[::1]x" is refused.
      if (after.front() != ':') return false;
      url.hasPort = true;
      port = after.substr(1);
    }
  } else {
    // A plain host ends at the first colon; any later colon falls into the port and fails the
    // digit check.
    const auto portColon = authority.find(':');
    const std::string_view host = authority.substr(0, portColon);
    if (!validComponent(host, "")) return false;
    url.host = std::string(host);
    if (portColon != std::string_view::npos) {
      url.hasPort = true;
      port = authority.substr(portColon + 1);
    }
  }
  // An empty port, as in "host:", keeps hasPort true and port at -1.
  if (!port.empty()) {
    for (const char c : port)
      if (!isDigit(c)) return false;
    // At most five digits keep from_chars within int; 99999 passes this and is refused by the
    // range check.
    if (port.size() > 5) return false;
    int value = 0;
    std::from_chars(port.data(), port.data() + port.size(), value);
    if (value > 65535) return false;
    url.port = value;
  }
  return true;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// The query and fragment may also hold ":@/?" and the path ":@/"; a "#" or a "?" cannot remain
// where urlPlaces already cut at it.
std::optional<ParsedUrl> parseUrl(std::string_view text) {
  const auto places = urlPlaces(text);
  if (!places || !validScheme(places->scheme) || !validComponent(places->fragment, ":@/?") ||
      !validComponent(places->query, ":@/?") || !validComponent(places->path, ":@/"))
    return std::nullopt;
  ParsedUrl url;
  url.scheme = std::string(places->scheme);
  url.fragment = std::string(places->fragment);
  url.query = std::string(places->query);
  url.path = std::string(places->path);
  // Without "//" the user, host and port stay empty and unset.
  if (places->hasAuthority && !parseAuthority(places->authority, url)) return std::nullopt;
  return url;
}

std::optional<ParsedUrl> splitUrl(std::string_view text) {
  const auto places = urlPlaces(text);
  if (!places) return std::nullopt;
  ParsedUrl url;
  url.scheme = std::string(places->scheme);
  url.fragment = std::string(places->fragment);
  url.query = std::string(places->query);
  url.path = std::string(places->path);
  std::string_view authority = places->authority;
  // The last "@" is taken here, so "u@x@desktop" gives the host "desktop"; no character is
  // checked.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    url.hasUser = true;
    authority.remove_prefix(at + 1);
  }
  const auto portColon = authority.find(':');
  url.hasPort = portColon != std::string_view::npos;
  url.host = std::string(authority.substr(0, portColon));
  return url;
}

std::optional<std::string> percentDecoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // One "%00" anywhere refuses the whole text, as in "/x%00.css".
  if (out.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

std::optional<ParsedUrl> approvedHttps(std::string_view text, const std::set<std::string>& hosts) {
  auto url = parseUrl(text);
  if (!url || url->scheme != "https" || url->hasUser || url->hasPassword || url->hasPort ||
      url->host.empty() || !hosts.contains(url->host))
    return std::nullopt;
  return url;
}

}  // namespace velmira
