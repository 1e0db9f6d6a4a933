/*
 * Checks the library digest against fixed expected hex texts, including a million-byte input and
 * the base64 form of a digest. It also compares the standalone digest with the library's for every
 * input length from 0 to 200 and for a long input. Streaming through a Sha256 that is moved in and
 * out of a map must match the one-shot digest. Folder keys are taken from the path text unchanged,
 * and sha256HexOfFile hashes a regular file and refuses other items.
 */
#include "common/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "common/base64.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

// The expected hex text for the empty input, used for both the one-shot and the streaming form.
constexpr const char* kEmpty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

TEST(Sha256, KnownDigestsAndTextForms) {
  EXPECT_EQ(sha256Hex(sha256("")), kEmpty);
  EXPECT_EQ(sha256Hex(sha256("abc")), kAbc);
  EXPECT_EQ(sha256Hex(sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  // The page receives digests as base64 text of 44 characters.
  EXPECT_EQ(base64Encode(std::string_view(reinterpret_cast<const char*>(sha256("abc").data()), 32)),
            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

// Every length around the padding's block boundaries, and a long input, against the library.
TEST(Sha256, StandaloneDigestMatchesTheLibrarys) {
  std::string data;
  // Lengths 0 to 200 cross the 55/56 point where the padding needs a second block, and the same
  // point after one and two whole blocks (119/120 and 183/184).
  for (std::size_t length = 0; length <= 200; ++length) {
    EXPECT_EQ(sha256Standalone(data), sha256(data)) << length;
    // The byte varies with the length and wraps around, so the input is not one repeated
    // character.
    data += static_cast<char>(length * 37 + 11);
  }
  const std::string large(1000000, 'a');
  EXPECT_EQ(sha256Standalone(large), sha256(large));
}

TEST(Sha256, StreamingMatchesOneShotAndSurvivesMoves) {
  const std::string data = "The quick brown fox jumps over the lazy dog, many times over.";
  std::map<std::string, Sha256> states;
  states.emplace("id", Sha256());
  // Each pass takes the state out of the map, erases the moved-from entry, feeds five bytes and
  // moves the state back; the last substr gets only the bytes that remain.
  for (std::size_t i = 0; i < data.size(); i += 5) {
    Sha256 state = std::move(states.at("id"));
    states.erase("id");
    state.update(std::string_view(data).substr(i, 5));
    states.emplace("id", std::move(state));
  }
  EXPECT_EQ(states.at("id").finish(), sha256(data));

  Sha256 empty;
  EXPECT_EQ(sha256Hex(empty.finish()), kEmpty);
  // finish() ended the state, so any further use throws.
  EXPECT_THROW(empty.update("x"), std::logic_error);
}

TEST(Sha256, FolderKeyHashesThePathAsGiven) {
  EXPECT_EQ(folderKey("/Users/a/Project"), sha256Hex(sha256("/Users/a/Project")));
  // Nothing is normalised, so a trailing slash or a "." component gives a different key.
  EXPECT_NE(folderKey("/Users/a/Project"), folderKey("/Users/a/Project/"));
  EXPECT_NE(folderKey("/Users/a/./Project"), folderKey("/Users/a/Project"));
  // Even the empty path gives 64 hex digits.
  EXPECT_EQ(folderKey("").size(), 64u);
}

TEST(Sha256, HashesAFile) {
  testing::TempDir dir;
  testing::writeFile(dir / "f", "abc");
  EXPECT_EQ(sha256HexOfFile(dir / "f"), kAbc);
  // A FIFO without a writer would hold a reader that waited for one for ever.
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Each item must throw instead of being hashed: the missing file, a final link (not followed), a
  // folder, and a FIFO, which must not make the reader wait.
  for (const char* unreadable : {"missing", "link", "folder", "fifo"}) {
    EXPECT_THROW(sha256HexOfFile(dir / unreadable), std::system_error) << unreadable;
  }
}

}  // namespace
}  // namespace velmira
