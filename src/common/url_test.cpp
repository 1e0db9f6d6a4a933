/*
 * Pins how URLs split, which https addresses pass the host approval, which texts the strict parser
 * refuses, how the web view's own addresses split unchecked, and which escapes percent-decode.
 */
#include "common/url.h"

#include <gtest/gtest.h>

namespace velmira {
namespace {

// The approved hosts; every comparison against them is an exact string match.
const std::set<std::string> kHosts = {"auth.openai.com", "chatgpt.com"};

TEST(Url, SplitsAnAbsoluteUrl) {
  // Escapes stay undecoded in the path, and "/" and "=" stay in the query as written.
  const auto url = parseUrl("https://user:pw@example.com:8443/a/b%20c?x=1&y=/z#frag/x");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_TRUE(url->hasUser);
  EXPECT_EQ(url->user, "user");
  EXPECT_TRUE(url->hasPassword);
  EXPECT_EQ(url->password, "pw");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_TRUE(url->hasPort);
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b%20c");
  EXPECT_EQ(url->query, "x=1&y=/z");
  EXPECT_EQ(url->fragment, "frag/x");

  // The brackets are dropped from the host, and the port after them is still read.
  const auto literal = parseUrl("http://[::1]:80/");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->host, "::1");
  EXPECT_EQ(literal->port, 80);
}

TEST(Url, ApprovesOnlyPlainHttpsToAListedHost) {
  // Each text is paired with whether approvedHttps must accept it; the refusals cover the scheme,
  // host, user, port and character rules.
  const std::pair<const char*, bool> cases[] = {
      {"https://auth.openai.com/oauth/authorize?client_id=x&redirect_uri=http%3A%2F%2Flocalhost",
       true},
      {"https://chatgpt.com", true},
      {"https://chatgpt.com/", true},
      {"https://chatgpt.com/#x", true},
      {"http://chatgpt.com/", false},   // scheme not https
      {"HTTPS://chatgpt.com/", false},  // scheme compared exactly
      {"https://ChatGPT.com/", false},  // host compared exactly
      {"https://chatgpt.com./", false},
      {"https://evil.example/", false},
      {"https://chatgpt.com.evil.example/", false},
      {"https://user@chatgpt.com/", false},  // a user
      {"https://@chatgpt.com/", false},      // an empty user is still a user
      {"https://user:pw@chatgpt.com/", false},
      {"https://chatgpt.com@evil.example/", false},
      {"https://evil.example@chatgpt.com/", false},
      {"https://chatgpt.com:443/", false},             // a port, even the default one
      {"https://chatgpt.com:/", false},                // an empty port
      {"https://evil.example\\@chatgpt.com/", false},  // backslash: not a URL character
      {"https://a@b@chatgpt.com/", false},
      {"https://chatgpt.com/a b", false},  // white space
      {" https://chatgpt.com/", false},
      {"https://chatgpt.com/\n", false},
      {"https://chatgpt.com/%zz", false},       // broken percent escape
      {"https://chatgpt.com/\xc3\xa9", false},  // raw non-ASCII
      {"https:chatgpt.com", false},             // no authority
      {"https:///chatgpt.com", false},
      {"chatgpt.com", false},
      {"", false},
  };
  for (const auto& [text, approved] : cases)
    EXPECT_EQ(approvedHttps(text, kHosts).has_value(), approved) << text;
}

TEST(Url, RefusesMalformedText) {
  // In order: empty scheme, scheme starting with a digit, space in the scheme, unclosed literal,
  // text after "]", port over 65535, non-digit port, DEL, and a double quote.
  for (const char* text : {"://x", "1https://x", "ht tp://x", "http://[::1", "http://[::1]x/",
                           "http://x:99999/", "http://x:8a/", "http://x/\x7f", "http://x?\""}) {
    EXPECT_FALSE(parseUrl(text)) << text;
  }
}

// The web view's own addresses keep some characters unescaped that the strict parser refuses;
// they split by the same rule.
TEST(Url, SplitsTheSystemsOwnAddressesWithoutCheckingThem) {
  // The strict parser refuses "[" and "|" in a path.
  EXPECT_FALSE(parseUrl("velmira://desktop/a[1]|b.png"));
  // The last "@" ends the user information, the first ":" after it ends the host, and the "?"
  // after "#" stays in the fragment.
  const auto url = splitUrl("velmira://u@x@desktop:1/a[1]|b.png?q#f?g");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "velmira");
  EXPECT_EQ(url->host, "desktop");
  EXPECT_EQ(url->path, "/a[1]|b.png");
  EXPECT_EQ(url->query, "q");
  EXPECT_EQ(url->fragment, "f?g");
  // No "//" means no authority, so the host is empty.
  EXPECT_EQ(splitUrl("velmira:/index.html")->host, "");
  // An empty scheme or no colon at all are the only refusals.
  EXPECT_FALSE(splitUrl(":/index.html"));
  EXPECT_FALSE(splitUrl("index.html"));
}

TEST(Url, PercentDecodesOnlyWellFormedEscapesWithoutNul) {
  // Escapes decode with hex digits in either case; a truncated or non-hex escape, or one that
  // decodes to NUL, gives none.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/a%20b%2Fc%2e", "/a b/c."}, {"/%C3%A9", "/\xC3\xA9"}, {"/plain", "/plain"},
      {"/bad%zz", std::nullopt},    {"/cut%4", std::nullopt}, {"/end%", std::nullopt},
      {"/x%00.css", std::nullopt},
  };
  for (const auto& [text, decoded] : cases) EXPECT_EQ(percentDecoded(text), decoded) << text;
}

}  // namespace
}  // namespace velmira
