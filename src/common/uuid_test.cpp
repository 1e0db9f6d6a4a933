/*
 * Checks Uuid's text form: parse() accepts only the 36-character dashed hexadecimal layout in any
 * letter case, string() writes it back in upper case, and random() gives distinct version-4 values
 * that come back unchanged through their text.
 */
#include "common/uuid.h"

#include <set>

#include <gtest/gtest.h>

namespace velmira {
namespace {

TEST(Uuid, ParsesEitherCaseAndWritesUpperCase) {
  const auto lower = Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
  const auto upper = Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  const auto mixed = Uuid::parse("0f8FAD5b-d9Cb-469f-A165-70867728950e");
  ASSERT_TRUE(lower && upper && mixed);
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(*lower, *mixed);
  EXPECT_EQ(lower->string(), "0F8FAD5B-D9CB-469F-A165-70867728950E");
  // The first two text digits make byte 0 and the last two make byte 15, so the bytes are kept in
  // text order.
  EXPECT_EQ(lower->bytes[0], 0x0F);
  EXPECT_EQ(lower->bytes[15], 0x0E);
}

TEST(Uuid, RefusesOtherForms) {
  const char* refused[] = {
      "",
      "0f8fad5bd9cb469fa16570867728950e",        // no dashes
      "{0f8fad5b-d9cb-469f-a165-70867728950e}",  // braces
      "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950",     // short
      "0f8fad5b-d9cb-469f-a165-70867728950e0",   // long
      "0f8fad5bd-9cb-469f-a165-70867728950e",    // dash moved
      "0f8fad5b-d9cb-469f-a165-70867728950g",    // not hexadecimal
      " 0f8fad5b-d9cb-469f-a165-70867728950e",
      "0f8fad5b-d9cb-469f-a165-70867728950e ",
      "0f8fad5b-d9cb-469f-a165+70867728950e",
      "req-0f8fad5b-d9cb-469f-a165-7086772895",
  };
  for (const char* text : refused) EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, RandomIsVersion4AndRoundTrips) {
  std::set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    const Uuid u = Uuid::random();
    // The version (4) sits in the high nibble of byte 6 and the variant bits 10 in the top two
    // bits of byte 8; byte 6 starts at text index 14 (8 digits, dash, 4 digits, dash).
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] >> 6, 2);
    const std::string text = u.string();
    EXPECT_EQ(text[14], '4');
    EXPECT_EQ(Uuid::parse(text), u);
    seen.insert(u);
  }
  // 200 set entries after 200 draws means no two draws were equal.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
}  // namespace velmira
