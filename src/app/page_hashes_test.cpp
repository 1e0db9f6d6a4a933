/*
 * Tests PageHashes with JSON argument arrays like the page's. One call and a series of chunks must
 * give the same digest, and a first chunk must restart a running id. Each malformed call must be
 * refused with the default DesktopError and leave the running states as they were. The tests also
 * check that the chunk cap counts text bytes and that abort ignores bad ids.
 */
#include "app/page_hashes.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/desktop_error.h"

namespace velmira {
namespace {

using nlohmann::json;

// The one id used throughout. A second UUID that differs only in its first character serves as an
// id with no state.
const std::string kId = "1B4E28BA-2FA1-11D2-883F-0016D3CCA427";
// SHA-256("abc") in base64.
const std::string kAbc = "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";

// Fails the test when the call returns. Any DesktopError must equal the default one, and other
// exceptions escape to gtest, which reports them as failures.
void expectRefused(auto&& call) {
  try {
    call();
    ADD_FAILURE() << "no error";
  } catch (const DesktopError& e) {
    EXPECT_EQ(e, DesktopError());
  }
}

TEST(PageHashes, OneCallAndChunksGiveTheSameDigest) {
  PageHashes hashes;
  EXPECT_EQ(hashes.digest(json::array({base64Encode("abc")})), kAbc);
  // The chunks "a", "b" and "c" add up to "abc". Each call answers null until the last one answers
  // kAbc.
  EXPECT_EQ(hashes.chunk(json::array({kId, true, false, base64Encode("a")})), nullptr);
  EXPECT_EQ(hashes.chunk(json::array({kId, false, false, base64Encode("b")})), nullptr);
  EXPECT_EQ(hashes.running(), 1u);
  EXPECT_EQ(hashes.chunk(json::array({kId, false, true, base64Encode("c")})), kAbc);
  EXPECT_EQ(hashes.running(), 0u);
  // One chunk that is both first and last; the empty input.
  EXPECT_EQ(hashes.chunk(json::array({kId, true, true, base64Encode("abc")})), kAbc);
  EXPECT_EQ(hashes.digest(json::array({""})), "47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
}

TEST(PageHashes, FirstReplacesARunningStateUnderTheSameId) {
  PageHashes hashes;
  hashes.chunk(json::array({kId, true, false, base64Encode("zzz")}));
  // The second first chunk discards "zzz", so "ab" and then "c" give the digest of "abc".
  hashes.chunk(json::array({kId, true, false, base64Encode("ab")}));
  EXPECT_EQ(hashes.chunk(json::array({kId, false, true, base64Encode("c")})), kAbc);

  // A single chunk (first and last) under a running id ends that state too.
  hashes.chunk(json::array({kId, true, false, base64Encode("zzz")}));
  EXPECT_EQ(hashes.chunk(json::array({kId, true, true, base64Encode("abc")})), kAbc);
  EXPECT_EQ(hashes.running(), 0u);
  // The first-and-last call left no state, so a continued call is refused.
  expectRefused([&] { hashes.chunk(json::array({kId, false, true, base64Encode("c")})); });
}

TEST(PageHashes, EachRefusalRecordsWhereItFailed) {
  PageHashes hashes;
  // Each row fails at a different check, in the order chunk makes them. The last row is well
  // formed but continues an id that has no state.
  const std::pair<json, std::string> refused[] = {
      {json::array({kId, false, false}), "chunk: not four arguments"},
      {json::array({"not-a-uuid", false, false, ""}), "chunk: id is not a UUID"},
      {json::array({kId, 0, false, ""}), "chunk: first or last is not a Boolean"},
      {json::array({kId, false, false, "Yg"}), "chunk: text is not base64"},
      {json::array({kId, false, false, ""}), "chunk: no state for a continued id"},
  };
  for (const auto& [args, detail] : refused) {
    try {
      hashes.chunk(args);
      ADD_FAILURE() << "no error for " << args.dump();
    } catch (const DesktopError& e) {
      EXPECT_EQ(e.detail(), detail);
      // The page's answer is the bare default, whatever the detail.
      EXPECT_EQ(replyError(e), replyError(DesktopError()));
    }
  }
}

TEST(PageHashes, MalformedCallsFailAndChangeNothing) {
  PageHashes hashes;
  hashes.chunk(json::array({kId, true, false, base64Encode("a")}));
  // Its length, 1,400,004, is a multiple of 4, so only the length check can refuse it.
  const std::string big(PageHashes::kMaximumChunkText + 4, 'A');  // valid base64, too long
  const json refused[] = {
      json::array(),
      json::array({kId, false, false}),
      json::array({kId, false, false, base64Encode("b"), 1}),
      json::array({"not-a-uuid", false, false, base64Encode("b")}),
      json::array({1, false, false, base64Encode("b")}),
      json::array({kId, 0, false, base64Encode("b")}),
      json::array({kId, false, "true", base64Encode("b")}),
      json::array({kId, false, false, "Yg"}),      // padding missing
      json::array({kId, false, false, "Yg==\n"}),  // nothing ignored
      json::array({kId, false, false, big}),
      json::array({"2B4E28BA-2FA1-11D2-883F-0016D3CCA427", false, false, base64Encode("b")}),
  };
  for (const auto& args : refused) {
    expectRefused([&] { hashes.chunk(args); });
    // The state begun with "a" must still be the only one after each refusal.
    EXPECT_EQ(hashes.running(), 1u) << args.dump().substr(0, 80);
  }
  // The state survived every refusal.
  hashes.chunk(json::array({kId, false, false, base64Encode("b")}));
  EXPECT_EQ(hashes.chunk(json::array({kId, false, true, base64Encode("c")})), kAbc);

  // Text that base64Decode rejects, then a non-text argument, then no argument at all.
  expectRefused([&] { hashes.digest(json::array({"abc"})); });
  expectRefused([&] { hashes.digest(json::array({json::array()})); });
  expectRefused([&] { hashes.digest(json::array()); });
}

TEST(PageHashes, ChunkCapIsCountedInTextBytes) {
  PageHashes hashes;
  const std::string atCap(PageHashes::kMaximumChunkText, 'A');  // 1,400,000 is a multiple of 4
  EXPECT_EQ(hashes.chunk(json::array({kId, true, false, atCap})), nullptr);
  // The length check comes before decoding, so this is refused for its length of 1,400,001.
  expectRefused([&] { hashes.chunk(json::array({kId, false, false, atCap + "A"})); });
}

TEST(PageHashes, AbortForgetsAndIgnoresBadIds) {
  PageHashes hashes;
  hashes.chunk(json::array({kId, true, false, base64Encode("a")}));
  // Neither a number nor a missing id removes the running state.
  hashes.abort(json::array({5}));
  hashes.abort(json::array());
  EXPECT_EQ(hashes.running(), 1u);
  hashes.abort(json::array({kId}));
  EXPECT_EQ(hashes.running(), 0u);
  // After the abort the id has no state, so continuing it is refused.
  expectRefused([&] { hashes.chunk(json::array({kId, false, true, base64Encode("b")})); });
}

}  // namespace
}  // namespace velmira
