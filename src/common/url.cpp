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

}  // namespace

std::optional<ParsedUrl> parseUrl(std::string_view text) {
  ParsedUrl url;

  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    const char c = text[i];
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  url.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    if (!validComponent(url.fragment, ":@/?")) return std::nullopt;
    rest = rest.substr(0, hash);
  }
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    url.query = std::string(rest.substr(question + 1));
    if (!validComponent(url.query, ":@/?")) return std::nullopt;
    rest = rest.substr(0, question);
  }

  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

    if (const auto at = authority.find('@'); at != std::string_view::npos) {
      const std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      if (!validComponent(userinfo, ":")) return std::nullopt;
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
      if (close == std::string_view::npos) return std::nullopt;
      const std::string_view literal = authority.substr(1, close - 1);
      if (!validIpLiteral(literal)) return std::nullopt;
      url.host = std::string(literal);
      const std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after.front() != ':') return std::nullopt;
        url.hasPort = true;
        port = after.substr(1);
      }
    } else {
      const auto portColon = authority.find(':');
      const std::string_view host = authority.substr(0, portColon);
      if (!validComponent(host, "")) return std::nullopt;
      url.host = std::string(host);
      if (portColon != std::string_view::npos) {
        url.hasPort = true;
        port = authority.substr(portColon + 1);
      }
    }
    if (!port.empty()) {
      for (const char c : port)
        if (!isDigit(c)) return std::nullopt;
      if (port.size() > 5) return std::nullopt;
      int value = 0;
      std::from_chars(port.data(), port.data() + port.size(), value);
      if (value > 65535) return std::nullopt;
      url.port = value;
    }
  }

  if (!validComponent(rest, ":@/")) return std::nullopt;
  url.path = std::string(rest);
  return url;
}

std::optional<ParsedUrl> approvedHttps(std::string_view text, const std::set<std::string>& hosts) {
  auto url = parseUrl(text);
  if (!url || url->scheme != "https" || url->hasUser || url->hasPassword || url->hasPort ||
      url->host.empty() || !hosts.contains(url->host))
    return std::nullopt;
  return url;
}

}  // namespace velmira
