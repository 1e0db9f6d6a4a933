#include "common/base64.h"

#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace velmira {
namespace {

TEST(Base64, EncodesTheRfcVectors) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(base64Encode(bytes), text);
    EXPECT_EQ(base64Decode(text), bytes) << text;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  for (std::size_t n = 0; n <= bytes.size(); n += 7) {
    const std::string prefix = bytes.substr(0, n);
    EXPECT_EQ(base64Decode(base64Encode(prefix)), prefix);
  }
}

TEST(Base64, RefusesEverythingButThePaddedStandardForm) {
  const char* refused[] = {
      "Zg",        "Zg=",       "Zm9",        "Zm9vY",      // length not a multiple of 4
      "Zg==Zg==",  "Zm=v",      "Z===",       "====",       // padding not at the end
      "Zm9v====",  "=Zm9",      "Zg=A",                     // stray padding
      "Zm9v\n",    "Zm9v\r\nYmFy", " Zm9v",  "Zm 9v",      // white space and line breaks
      "Zm9v\t",    "Zm9-",      "Zm9_",       "Zm9.",       // outside the alphabet
      "Zm9\x80",   "Zm9\xff",   "Zm9\0",
  };
  for (const char* text : refused) {
    EXPECT_FALSE(base64Decode(text)) << '"' << text << '"';
  }
  EXPECT_FALSE(base64Decode(std::string_view("Zm9\0", 4)));
}

TEST(Base64, IgnoresNonZeroTrailingBitsAsThePlatformDoes) {
  EXPECT_EQ(base64Decode("QR=="), "A");
  EXPECT_EQ(base64Decode("QUF="), "AA");
  EXPECT_EQ(base64Decode("Zm9vYh=="), "foob");
}

}  // namespace
}  // namespace velmira

namespace velmira {
namespace {

// The vector decoder handles whole blocks of 32 characters; a character outside the alphabet at
// any position of any block, and every block boundary, must give the same answer as the portable
// path.
TEST(Base64, VectorAndPortableDecodersAgree) {
  std::string bytes;
  for (int i = 0; i < 600; ++i) bytes += static_cast<char>((i * 131 + 7) % 256);
  for (std::size_t n : {0, 1, 23, 24, 25, 47, 48, 95, 96, 97, 300, 599}) {
    const std::string text = base64Encode(bytes.substr(0, n));
    EXPECT_EQ(base64Decode(text), bytes.substr(0, n)) << n;
    EXPECT_EQ(detail::base64DecodePortable(text), bytes.substr(0, n)) << n;
  }
  const std::string text = base64Encode(bytes.substr(0, 300));  // 400 characters
  for (std::size_t pos = 0; pos < text.size(); pos += 3) {
    for (int c = 0; c < 256; ++c) {
      std::string changed = text;
      changed[pos] = static_cast<char>(c);
      ASSERT_EQ(base64Decode(changed), detail::base64DecodePortable(changed))
          << "position " << pos << " byte " << c;
    }
  }
}

// The encoder's text is OpenSSL's plain encoder's, byte for byte, on both paths: every length
// up to a few vector steps past the scalar start (each step boundary and tail), and longer
// random inputs, each one also ending just before the end of an exact-size buffer, where a
// read past the input would show under the sanitizers.
TEST(Base64, EncoderMatchesOpenSsl) {
  std::mt19937 random(20261217);
  const auto openssl = [](std::string_view bytes) {
    std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(written));
    return text;
  };
  std::vector<std::size_t> lengths;
  for (std::size_t n = 0; n <= 200; ++n) lengths.push_back(n);
  for (int i = 0; i < 50; ++i) lengths.push_back(200 + random() % 70000);
  for (const std::size_t n : lengths) {
    const auto bytes = std::make_unique<char[]>(n);  // exactly n bytes: no slack to read into
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(random());
    const std::string_view input(bytes.get(), n);
    const std::string expected = openssl(input);
    ASSERT_EQ(base64Encode(input), expected) << n;
    ASSERT_EQ(detail::base64EncodePortable(input), expected) << n;
  }
}

}  // namespace
}  // namespace velmira
