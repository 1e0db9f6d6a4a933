#include "update/update_feed.h"

#include <gtest/gtest.h>

namespace velmira {
namespace {

TEST(UpdateFeed, VersionsCompareNumberByNumber) {
  struct Case {
    const char *a, *b;
    std::optional<int> order;
  } cases[] = {
      {"1.2.3", "1.2.3", 0},
      {"1.10.0", "1.9.9", 1},
      {"1.2", "1.2.0", 0},
      {"2.0.0", "10.0.0", -1},
      {"1.2.3", "v1.2.3", std::nullopt},
      {"1..2", "1.2", std::nullopt},
      {"", "1", std::nullopt},
      {"1.2.", "1.2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(compareVersions(c.a, c.b), c.order) << c.a << " " << c.b;
}

TEST(UpdateFeed, ReadsItemsAndPicksTheNewest) {
  const auto items = parseUpdateFeed(R"({"items": [
    {"version": "1.9.0", "url": "https://u.test/a.zip", "length": 5, "signature": "s1"},
    {"version": "1.10.0", "displayVersion": "Ten", "url": "https://u.test/b.zip", "length": 6,
     "signature": "s2", "notes": "ignored"}]})");
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].displayVersion, "1.9.0");
  const auto newest = newestItem(items);
  ASSERT_TRUE(newest);
  EXPECT_EQ(newest->version, "1.10.0");
  EXPECT_EQ(newest->displayVersion, "Ten");
  EXPECT_EQ(newest->length, 6u);
  EXPECT_FALSE(newestItem({}));
}

TEST(UpdateFeed, RefusesWhatTheFormatDoesNotAllow) {
  const std::string good = R"("url": "u", "signature": "s")";
  for (const std::string& text : std::vector<std::string>{
           std::string("[]"), std::string("{}"), std::string("{\"items\": {}}"),
           std::string("{\"items\": [1]}"), std::string("not json"),
           std::string("{\"items\": []}\0[", 15),
           R"({"items": [{"version": "1.0", "length": 1}]})",
           R"({"items": [{"version": "x", "length": 1, )" + good + "}]}",
           R"({"items": [{"version": "1.0", "length": 0, )" + good + "}]}",
           R"({"items": [{"version": "1.0", "length": -1, )" + good + "}]}",
           R"({"items": [{"version": "1.0", "length": 1073741825, )" + good + "}]}",
           R"({"items": [{"version": "1.0", "length": "1", )" + good + "}]}",
           R"({"items": [{"version": "1.0", "length": 1.0, )" + good + "}]}",
           R"({"items": [{"version": "1.0", "length": 9223372036854775808, )" + good + "}]}",
           R"({"items": [{"version": "1.0", "length": 1, "displayVersion": 2, )" + good + "}]}",
           "{\"items\": [], \"pad\": \"" + std::string(kMaximumFeedBytes, ' ') + "\"}"}) {
    EXPECT_THROW(parseUpdateFeed(text), FeedError) << text.substr(0, 80);
  }
}

}  // namespace
}  // namespace velmira
