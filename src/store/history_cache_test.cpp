// The history cache on real files: a granted library folder with a large manifest, the
// per-grant cache folder under a private XDG_CACHE_HOME.
#include "store/history_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include "common/sha256.h"
#include "common/uuid.h"
#include "store/desktop_history.h"
#include "testing/prerequisites.h"
#include "testing/store/desktop_files_fixture.h"

namespace velmira::testing {
namespace {

namespace fs = std::filesystem;

// Runs the history cache on real files under the fixture's temporary folder, with XDG_CACHE_HOME
// pointed inside it so each test's cache folder is its own. The fixture grants a "lib" folder and
// builds a descriptor for the manifest at its root; each test then writes a manifest of a chosen
// size and passes the version token that "file-version" gives for it. Index requests run as
// spawned tasks on the fixture's queue, which lets a test change the file between the open and the
// scan. Other operations run through perform or failure, and payload reads go straight to
// historyBytes.
const std::string kManifest(HistoryCacheNames::Manifest);

// A manifest of exactly `size` bytes with two moved strings in "operations" and a kept-rows
// friendly "jobs" array; the rest is padding in an ordinary member.
std::string manifestOfSize(std::size_t size, char fill = 'p') {
  // The two moved strings are 5000 'a' and 6000 'b'. With their quotes they take 5002 and 6002
  // bytes, so they fill the payload's first 11004 bytes, which the tests below rely on. `size`
  // must be at least head plus tail; every caller passes about 8 MiB.
  const std::string head = R"({"data":{"hostState":{"operations":[")" + std::string(5000, 'a') +
                           R"(", {"k":")" + std::string(6000, 'b') +
                           R"("}],"jobs":[ 1, 2, 3 ]}},"pad":")";
  const std::string tail = "\"}";
  // Padding makes the total exactly `size`, so kHistoryIndexThreshold - 1 gives a manifest one
  // byte below the threshold.
  return head + std::string(size - head.size() - tail.size(), fill) + tail;
}

// Each test gets a fresh grant and a cache folder it can inspect directly, since cacheFolder()
// rebuilds the path the code is expected to use.
class HistoryCacheTest : public DesktopFilesTest {
 protected:
  // The old value is saved before setenv so TearDown can put it back. The manifest file is not
  // written here; tests call writeManifest first.
  void SetUp() override {
    const char* old = std::getenv("XDG_CACHE_HOME");
    if (old) oldCache = old;
    ::setenv("XDG_CACHE_HOME", (temp / "cache").c_str(), 1);
    fs::create_directory(temp / "lib");
    root = grant(temp / "lib");
    manifest = below(root, {kManifest}, "file");
  }
  void TearDown() override {
    // Unsets the variable when it was unset before, so later tests in the same process see the
    // environment they started with.
    oldCache ? ::setenv("XDG_CACHE_HOME", oldCache->c_str(), 1) : ::unsetenv("XDG_CACHE_HOME");
  }

  fs::path manifestPath() const { return temp / "lib" / kManifest; }
  fs::path cacheFolder() const {
    // The expected layout is cache home / bundle identifier / "HistoryIndex-v1" / hex SHA-256 of
    // the grant id. It assumes this fixture's bundle identifier and must follow
    // HistoryCacheNames::IndexFolder.
    return temp / "cache" / "app.velmira.desktop" / "HistoryIndex-v1" /
           sha256Hex(sha256(root["grant"].get<std::string>()));
  }

  // Writes the manifest and answers its version token.
  std::string writeManifest(const std::string& bytes) {
    writeFile(manifestPath(), bytes);
    // The version is taken after the write, so it names the new bytes; a token taken earlier would
    // be refused as stale.
    return version();
  }
  std::string version() { return perform("file-version", {manifest}).get<std::string>(); }

  // Runs "manifest-index" to its end; `between` runs after the request opened the manifest
  // (on the grant's lane), before its scan.
  std::variant<std::exception_ptr, json> index(json arguments,
                                               const std::function<void()>& between = {}) {
    // The outcome is filled by the spawn callback once the task ends, with either the thrown error
    // or the reply.
    std::optional<std::variant<std::exception_ptr, json>> outcome;
    spawn<json>(files.indexManifest(std::move(arguments)),
                [&](std::variant<std::exception_ptr, json> o) { outcome = std::move(o); });
    // A single background step opens the manifest on the grant's lane, so `between` changes the
    // file after the open and before the scan.
    if (between) {
      queue.runBackground();
      between();
    }
    while (!outcome && queue.pendingBackground() > 0) queue.runBackground();
    // Background steps alone can leave the completion waiting; running until idle delivers it to
    // the callback.
    queue.runUntilIdle();
    EXPECT_TRUE(outcome.has_value());
    // When nothing arrived, the expectation above has already failed and an empty exception_ptr is
    // answered.
    return outcome ? std::move(*outcome) : std::variant<std::exception_ptr, json>{};
  }
  json indexed(json arguments) {
    auto outcome = index(std::move(arguments));
    // On failure the error name is reported and null is answered, so a later is_object check fails
    // instead of a json access throwing.
    if (outcome.index() == 0) {
      ADD_FAILURE() << "index failed: " << errorOf(std::get<0>(outcome)).first;
      return json();
    }
    return std::get<1>(outcome);
  }
  std::pair<std::string, std::string> indexFailure(json arguments,
                                                   const std::function<void()>& between = {}) {
    // A successful index gives an empty pair, which never equals a named error, so the comparison
    // fails.
    auto outcome = index(std::move(arguments), between);
    return outcome.index() == 0 ? errorOf(std::get<0>(outcome))
                                : std::pair<std::string, std::string>{};
  }

  std::pair<std::string, std::string> bytesFailure(const std::string& token, std::int64_t offset,
                                                   std::int64_t count) {
    // Only DesktopError is caught; any other exception leaves the test. A read that succeeds
    // answers an empty pair.
    try {
      files.historyBytes(token, offset, count);
    } catch (const DesktopError& e) {
      return {e.name(), e.message()};
    }
    return {};
  }

  // A full index sealed with `groups`: answers (index reply, groups reply).
  std::pair<json, json> sealedIndex(const std::string& version, json groups) {
    json reply = indexed({manifest, version});
    // The groups call passes the index reply's token, which is pending until this call seals it;
    // the second reply holds "seal" and "ranges".
    json seal = perform("manifest-history-groups", {manifest, version, reply["token"], groups});
    return {reply, seal};
  }

  // Stays empty when XDG_CACHE_HOME was unset before the test.
  std::optional<std::string> oldCache;
  json root, manifest;
};

// The references of a full index's text, in order: (offset, length).
std::vector<std::pair<std::int64_t, std::int64_t>> references(const json& reply) {
  const std::string text = reply["text"];
  const std::string marker = reply["marker"];
  std::vector<std::pair<std::int64_t, std::int64_t>> found;
  // The marker is embedded in the pattern, with '$' escaped, to match references shaped
  // {"<marker>":[offset,length]}. For this manifest the first reference is (0,5002).
  const std::regex reference("\\{\"" + std::regex_replace(marker, std::regex("\\$"), "\\$") +
                             "\":\\[(\\d+),(\\d+)\\]\\}");
  for (std::sregex_iterator it(text.begin(), text.end(), reference), end; it != end; ++it)
    found.emplace_back(std::stoll((*it)[1]), std::stoll((*it)[2]));
  return found;
}

TEST_F(HistoryCacheTest, FullIndexThenGroupsThenReadsTheSealedPayload) {
  const std::string bytes = manifestOfSize(kHistoryIndexThreshold);
  const std::string v = writeManifest(bytes);
  const json reply = indexed({manifest, v});
  ASSERT_TRUE(reply.is_object());
  // The "operations" range starts at the manifest's first '[', which opens that array.
  EXPECT_EQ(reply["ranges"]["operations"][0], bytes.find('['));
  // 11 is the byte length of "[ 1, 2, 3 ]", starting where that text is found.
  EXPECT_EQ(reply["ranges"]["jobs"], json::array({bytes.find("[ 1"), 11, 0}));
  const auto refs = references(reply);
  ASSERT_EQ(refs.size(), 2u);
  // The 'a' string with its quotes is the first thing in the payload.
  EXPECT_EQ(refs[0], std::make_pair(std::int64_t{0}, std::int64_t{5002}));

  // The payload file: named by the baseId in the grant's folder, private from the start.
  const fs::path payload = cacheFolder() / reply["baseId"].get<std::string>();
  struct stat status {};
  ASSERT_EQ(::stat(payload.c_str(), &status), 0);
  // Only the permission bits are compared: the file is 0600 and its folder 0700.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  struct stat folder {};
  ASSERT_EQ(::stat(cacheFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  const std::string token = reply["token"];
  // The token stays pending until groups seal it, so no range is served yet.
  EXPECT_EQ(bytesFailure(token, 0, 10), named(ErrorName::NotReadableError)) << "not sealed yet";

  // The groups are a JSON text, an empty string and "ü", which is two UTF-8 bytes.
  const json seal = perform("manifest-history-groups",
                            {manifest, v, token, json::array({"[1,2]", "", "\xC3\xBC"})});
  // The moved strings end at 5002 + 6002 = 11004, where the groups start.
  const std::int64_t end = 5002 + 6002;
  // The groups follow one another with byte lengths: [11004,5], then the empty group at 11009 with
  // length 0, then "ü" at 11009 with length 2.
  EXPECT_EQ(seal["ranges"], json::parse("[[11004,5],[11009,0],[11009,2]]"));
  ASSERT_EQ(::stat(payload.c_str(), &status), 0);
  // The seal is the payload's version as stat reports it once the groups are appended.
  EXPECT_EQ(seal["seal"], FileIdentity::of(status).version());
  // The second reference gives the 'b' string with its quotes.
  EXPECT_EQ(files.historyBytes(token, refs[1].first, refs[1].second),
            "\"" + std::string(6000, 'b') + "\"");
  EXPECT_EQ(files.historyBytes(token, end, 5), "[1,2]");
  EXPECT_EQ(files.historyBytes(token, end + 5, 2), "\xC3\xBC");

  // A sealed token is not pending, so a second groups call is refused.
  EXPECT_EQ(failure("manifest-history-groups", {manifest, v, token, json::array()}),
            named(ErrorName::InvalidStateError))
      << "a token takes groups once";
}

TEST_F(HistoryCacheTest, HistoryBytesRefusesEveryRangeOutsideTheSealedFile) {
  const std::string v = writeManifest(manifestOfSize(kHistoryIndexThreshold));
  const auto [reply, seal] = sealedIndex(v, json::array({"xyz"}));
  const std::string token = reply["token"];
  // The size is the 11004 bytes of moved strings plus the 3 bytes of "xyz".
  const std::int64_t size = 11004 + 3;
  EXPECT_EQ(files.historyBytes(token, size - 3, 3), "xyz");
  // Each entry is refused: a negative offset, a zero or negative count, a range that ends or
  // starts past the end, and sums that overflow int64, such as max + 1 or 1 + max.
  const std::pair<std::int64_t, std::int64_t> refused[] = {
      {-1, 3},
      {0, 0},
      {0, -5},
      {size - 2, 3},
      {size, 1},
      {0, size + 1},
      {std::numeric_limits<std::int64_t>::max(), 1},
      {1, std::numeric_limits<std::int64_t>::max()},
      {std::numeric_limits<std::int64_t>::min(), 1}};
  for (const auto& [offset, count] : refused)
    EXPECT_EQ(bytesFailure(token, offset, count), named(ErrorName::NotReadableError))
        << offset << " " << count;
  // A token that was never given out is refused the same way as a bad range.
  EXPECT_EQ(bytesFailure("no-such-token", 0, 1), named(ErrorName::NotReadableError));
}

TEST_F(HistoryCacheTest, ThresholdIsEightMiB) {
  const std::string small = writeManifest(manifestOfSize(kHistoryIndexThreshold - 1));
  // One byte below 8 MiB, both the full and the ranges-only index answer null, so the page reads
  // the whole file.
  EXPECT_EQ(indexed({manifest, small}), nullptr);
  EXPECT_EQ(indexed({manifest, small, "ranges"}), nullptr);
  EXPECT_EQ(perform("manifest-history-groups", {manifest, small, "T", json::array()}), nullptr);
  EXPECT_EQ(perform("manifest-history-open", {manifest, small, "x", "y"}), nullptr);
  EXPECT_EQ(perform("manifest-history-purge", {manifest, small}), nullptr);
  // Purge still runs below the threshold: it leaves the grant's cache folder in place.
  EXPECT_TRUE(fs::is_directory(cacheFolder())) << "purge works below the threshold";

  const std::string large = writeManifest(manifestOfSize(kHistoryIndexThreshold));
  // Exactly 8 MiB is indexed, so the threshold counts as large.
  EXPECT_TRUE(indexed({manifest, large}).is_object());
}

TEST_F(HistoryCacheTest, RefusesOtherFilesShapesAndVersions) {
  const std::string v = writeManifest(manifestOfSize(kHistoryIndexThreshold));
  fs::create_directory(temp / "lib" / "sub");
  fs::copy_file(manifestPath(), temp / "lib" / "sub" / kManifest);
  writeFile(temp / "lib" / "other.json", "{}");
  const json nested = below(root, {"sub", kManifest}, "file");
  const json other = below(root, {"other.json"}, "file");
  const auto notAllowed = named(ErrorName::NotAllowedError);
  // Only the manifest at the grant's root qualifies: a copy in a subfolder, another file and the
  // folder itself are all refused.
  EXPECT_EQ(indexFailure({nested, v}), notAllowed);
  EXPECT_EQ(indexFailure({other, v}), notAllowed);
  EXPECT_EQ(indexFailure({root, v}), notAllowed);
  // A missing or non-string version, an unknown mode and an extra argument are refused as shapes,
  // before any file is read.
  EXPECT_EQ(indexFailure({manifest}), notAllowed);
  EXPECT_EQ(indexFailure({manifest, 7}), notAllowed);
  EXPECT_EQ(indexFailure({manifest, v, "rows"}), notAllowed);
  EXPECT_EQ(indexFailure({manifest, v, "ranges", 1}), notAllowed);
  EXPECT_EQ(failure("manifest-history-purge", {nested, v}), notAllowed);
  // A baseId that is not a UUID is refused, not just left unmatched.
  EXPECT_EQ(failure("manifest-history-open", {manifest, v, "not-a-uuid", "seal"}), notAllowed);
  // Groups refuse a non-string token, non-string groups and a token never handed out with
  // InvalidStateError.
  EXPECT_EQ(failure("manifest-history-groups", {manifest, v, 5, json::array()}),
            named(ErrorName::InvalidStateError));
  EXPECT_EQ(failure("manifest-history-groups", {manifest, v, "T", json::array({1})}),
            named(ErrorName::InvalidStateError));
  EXPECT_EQ(failure("manifest-history-groups", {manifest, v, "never-indexed", json::array()}),
            named(ErrorName::InvalidStateError));

  const auto notReadable = named(ErrorName::NotReadableError);
  // A version that matches a different state of the file is refused as unreadable.
  EXPECT_EQ(indexFailure({manifest, v + "0"}), notReadable);
  EXPECT_EQ(failure("manifest-history-purge", {manifest, "1:2:3:4:5:6:7"}), notReadable);
  // A whole-second modification time: the file system may not keep nanoseconds.
  const timespec whole[2] = {{100, 0}, {100, 0}};
  // With a whole-second modification time, even the version taken just now from stat is refused.
  ASSERT_EQ(::utimensat(AT_FDCWD, manifestPath().c_str(), whole, 0), 0);
  struct stat status {};
  ASSERT_EQ(::stat(manifestPath().c_str(), &status), 0);
  EXPECT_EQ(indexFailure({manifest, FileIdentity::of(status).version()}), notReadable);
}

TEST_F(HistoryCacheTest, ManifestChangedWhileIndexingIsRefusedAndLeavesNoPayload) {
  const std::string bytes = manifestOfSize(kHistoryIndexThreshold);
  const auto notReadable = named(ErrorName::NotReadableError);
  // Grown before the read: the byte count no longer matches.
  std::string v = writeManifest(bytes);
  // Growing the file between open and scan changes its byte count.
  EXPECT_EQ(indexFailure({manifest, v}, [&] { writeFile(manifestPath(), bytes + " "); }),
            notReadable);
  // Rewritten in place with the same size: the read succeeds, the check afterwards does not.
  v = writeManifest(bytes);
  // The first byte is overwritten and futimens sets a distinct time, so the version changes even
  // when timestamps are coarse.
  EXPECT_EQ(indexFailure({manifest, v},
                         [&] {
                           const int fd = ::open(manifestPath().c_str(), O_WRONLY);
                           ASSERT_EQ(::pwrite(fd, "{", 1, 0), 1);
                           // Timestamps are coarse: make sure this write shows.
                           const timespec times[2] = {{200, 123}, {200, 123}};
                           ASSERT_EQ(::futimens(fd, times), 0);
                           ::close(fd);
                         }),
            notReadable);
  // Replaced by another file: the path no longer leads to the checked file.
  v = writeManifest(bytes);
  EXPECT_EQ(indexFailure({manifest, v},
                         [&] {
                           // The rename puts a new file at the path, so the path no longer leads
                           // to the opened file.
                           writeFile(temp / "lib" / "new", bytes);
                           fs::rename(temp / "lib" / "new", manifestPath());
                         }),
            notReadable);
  // None of the three refused indexes left a payload behind.
  EXPECT_TRUE(fs::is_empty(cacheFolder()));
  // A ranges-only index and kept rows check the same way.
  v = writeManifest(bytes);
  // The ranges-only mode checks the version just like the full index.
  EXPECT_EQ(indexFailure({manifest, v, "ranges"}, [&] { writeFile(manifestPath(), bytes + " "); }),
            notReadable);
}

TEST_F(HistoryCacheTest, AScanThatFailsAfterMovingStringsLeavesNoPayload) {
  // The moved strings come first; the byte that is not UTF-8 comes last, in the text, whose
  // verdict waits for the end of the scan.
  std::string bytes = manifestOfSize(kHistoryIndexThreshold);
  // 0xFF is placed in the padding just before the closing `"}`, after both moved strings were
  // written out.
  bytes[bytes.size() - 3] = '\xFF';
  const std::string v = writeManifest(bytes);
  EXPECT_EQ(indexFailure({manifest, v}), named(ErrorName::DataError));
  // The partly written payload is removed when the scan fails.
  EXPECT_TRUE(fs::is_empty(cacheFolder()));
}

TEST_F(HistoryCacheTest, RangesOnlyAndKeptRows) {
  const std::string bytes = manifestOfSize(kHistoryIndexThreshold);
  const std::string v = writeManifest(bytes);
  const json full = indexed({manifest, v});
  // Ranges-only answers the same object as the full index's "ranges", without writing a payload.
  EXPECT_EQ(indexed({manifest, v, "ranges"}), full["ranges"]);

  const std::int64_t at = static_cast<std::int64_t>(bytes.find("[ 1"));
  const auto rows = [&](json request) { return index({manifest, v, request}); };
  // Three rows in "[ 1, 2, 3 ]" with row 1 removed. Kept rows include their leading space: " 1" at
  // at+1 with length 2, and " 3 " at at+7 with length 3.
  json request = {{"offset", at}, {"length", 11}, {"count", 3}, {"removed", {1}}};
  auto kept = rows(request);
  ASSERT_EQ(kept.index(), 1u);
  EXPECT_EQ(std::get<1>(kept),
            json::parse("[[" + std::to_string(at + 1) + ",2],[" + std::to_string(at + 7) + ",3]]"));
  // The array holds three rows, so a count of 2 is refused by the scanner.
  request["count"] = 2;
  EXPECT_EQ(errorOf(std::get<0>(rows(request))), named(ErrorName::DataError)) << "scanner refusal";

  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  // These cover a span past the file's end, counts that do not fit, removed lists that are empty,
  // out of range or not integers, a length given as a string, and a missing offset.
  const json refused[] = {
      {{"offset", size - 10}, {"length", 11}, {"count", 3}, {"removed", {1}}},
      {{"offset", at}, {"length", 11}, {"count", 0}, {"removed", {1}}},
      {{"offset", at}, {"length", 3}, {"count", 4}, {"removed", {1}}},
      {{"offset", at}, {"length", 11}, {"count", 3}, {"removed", json::array()}},
      {{"offset", at}, {"length", 11}, {"count", 3}, {"removed", {3}}},
      {{"offset", at}, {"length", 11}, {"count", 3}, {"removed", {-1}}},
      {{"offset", -1}, {"length", 11}, {"count", 3}, {"removed", {1}}},
      {{"offset", at}, {"length", 2}, {"count", 1}, {"removed", {0}}},
      {{"offset", at}, {"length", "11"}, {"count", 3}, {"removed", {1}}},
      {{"offset", at}, {"length", 11}, {"count", 3}, {"removed", {1.5}}},
      {{"length", 11}, {"count", 3}, {"removed", {1}}},
  };
  for (const json& bad : refused)
    EXPECT_EQ(errorOf(std::get<0>(rows(bad))), named(ErrorName::DataError)) << bad.dump();
}

TEST_F(HistoryCacheTest, AFifoAtThePayloadsNameFailsTheGroupsWithoutBlocking) {
  const std::string v = writeManifest(manifestOfSize(kHistoryIndexThreshold));
  // Each pass indexes afresh, so a pending token is at hand for the groups call.
  for (const bool withReader : {false, true}) {
    SCOPED_TRACE(withReader ? "a reader holds the FIFO" : "no reader");
    const json reply = indexed({manifest, v});
    const fs::path payload = cacheFolder() / reply["baseId"].get<std::string>();
    fs::remove(payload);
    // A FIFO takes the payload's name, so opening it for the groups' append must not wait for a
    // peer.
    ASSERT_EQ(::mkfifo(payload.c_str(), 0600), 0);
    UniqueFd reader;
    if (withReader) reader.reset(::open(payload.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    const auto error =
        failure("manifest-history-groups", {manifest, v, reply["token"], json::array({"g"})});
    // Without a reader the open fails as an operation error; with one it opens and is refused as
    // not a regular file. Either way the call returns.
    EXPECT_EQ(error, withReader
                         ? named(ErrorName::TypeMismatchError, FileMessage::RegularFileRequired)
                         : named(ErrorName::OperationError, FileMessage::OperationFailed));
  }
}

TEST_F(HistoryCacheTest, TheCacheFolderMustBePrivate) {
  const std::string v = writeManifest(manifestOfSize(kHistoryIndexThreshold));
  const fs::path index = cacheFolder().parent_path();
  const auto unexpected = named(ErrorName::TypeMismatchError, FileMessage::UnexpectedType);
  fs::create_directories(index.parent_path());
  fs::create_directory(temp / "elsewhere");
  // A link in place of the index folder is refused and nothing is written where it points.
  fs::create_directory_symlink(temp / "elsewhere", index);
  EXPECT_EQ(indexFailure({manifest, v}), unexpected) << "a link is never followed";
  EXPECT_EQ(failure("manifest-history-purge", {manifest, v}), unexpected);
  EXPECT_TRUE(fs::is_empty(temp / "elsewhere"));
  fs::remove(index);

  fs::create_directory(index);
  // A regular file where the grant's folder belongs is refused the same way.
  writeFile(cacheFolder(), "not a folder");
  EXPECT_EQ(indexFailure({manifest, v}), unexpected);
  fs::remove(cacheFolder());

  // A restore from a backup changed the modes: the user's own folders get 0700 back.
  fs::create_directories(cacheFolder());
  // The folders are loosened to 0755; the index that follows sets both back to 0700.
  for (const fs::path& folder : {index, cacheFolder()}) ::chmod(folder.c_str(), 0755);
  const std::string baseId = indexed({manifest, v})["baseId"];
  for (const fs::path& folder : {index, cacheFolder()})
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
  EXPECT_TRUE(fs::exists(cacheFolder() / baseId));
  ::chmod(cacheFolder().c_str(), 0750);
  EXPECT_EQ(perform("manifest-history-purge", {manifest, v}), nullptr);
  EXPECT_TRUE(fs::is_empty(cacheFolder()));

  // The steps below need root to give the folder to another user.
  VELMIRA_NEED(::geteuid() == 0, "root (to give a folder away)");
  ASSERT_EQ(::chown(cacheFolder().c_str(), 65534, 65534), 0);
  ::chmod(cacheFolder().c_str(), 0755);
  // Another user's folder is refused and its mode left untouched.
  EXPECT_EQ(indexFailure({manifest, v}),
            named(ErrorName::NotAllowedError, FileMessage::CannotAccess));
  EXPECT_EQ(fs::status(cacheFolder()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec)
      << "another user's folder is left as it is";
}

TEST_F(HistoryCacheTest, OpenReleasePurgeAndCrash) {
  const std::string v = writeManifest(manifestOfSize(kHistoryIndexThreshold));
  const auto [reply, seal] = sealedIndex(v, json::array({"group"}));
  const std::string baseId = reply["baseId"];
  const std::string sealText = seal["seal"];
  const std::int64_t groupAt = seal["ranges"][0][0];

  const json reopened = perform("manifest-history-open", {manifest, v, baseId, sealText});
  ASSERT_TRUE(reopened.is_string());
  // Each open gives a new token for the same payload.
  EXPECT_NE(reopened, reply["token"]);
  EXPECT_EQ(files.historyBytes(reopened, groupAt, 5), "group");
  // A wrong seal and an unknown baseId both answer null, not an error.
  EXPECT_EQ(perform("manifest-history-open", {manifest, v, baseId, sealText + "1"}), nullptr);
  EXPECT_EQ(perform("manifest-history-open", {manifest, v, Uuid::random().string(), sealText}),
            nullptr);

  EXPECT_EQ(perform("manifest-history-release", {reopened}), nullptr);
  // Releasing an unknown token is not an error.
  EXPECT_EQ(perform("manifest-history-release", {"unknown"}), nullptr);
  EXPECT_EQ(bytesFailure(reopened, groupAt, 5), named(ErrorName::NotReadableError));

  // Purge unlinks the payload files; an open reader still reads, a new open finds nothing.
  EXPECT_EQ(perform("manifest-history-purge", {manifest, v}), nullptr);
  EXPECT_TRUE(fs::is_empty(cacheFolder()));
  // The first token's reader still serves the sealed bytes after its file was unlinked.
  EXPECT_EQ(files.historyBytes(reply["token"], groupAt, 5), "group");
  EXPECT_EQ(perform("manifest-history-open", {manifest, v, baseId, sealText}), nullptr);

  // Dropping all readers makes every token unreadable.
  files.clearHistoryReaders();
  EXPECT_EQ(bytesFailure(reply["token"], groupAt, 5), named(ErrorName::NotReadableError));
}

TEST_F(HistoryCacheTest, PayloadChangedUnderASealedTokenIsRefused) {
  const std::string v = writeManifest(manifestOfSize(kHistoryIndexThreshold));
  const auto [reply, seal] = sealedIndex(v, json::array({"group"}));
  const std::string token = reply["token"];
  const fs::path payload = cacheFolder() / reply["baseId"].get<std::string>();
  // Replaced by a file of the same size: the sealed reader keeps the old bytes, and the seal
  // no longer opens the new file.
  fs::copy_file(payload, temp / "copy");
  // Copy and rename put a file of the same size and bytes in place but with a new identity, so the
  // old seal no longer matches.
  fs::rename(temp / "copy", payload);
  EXPECT_EQ(files.historyBytes(token, seal["ranges"][0][0], 5), "group");
  EXPECT_EQ(perform("manifest-history-open", {manifest, v, reply["baseId"], seal["seal"]}),
            nullptr);
  // Rewritten in place: refused from then on.
  const json reopened = perform("manifest-history-open", {manifest, v, reply["baseId"],
                                                          FileIdentity::of([&] {
                                                            struct stat status {};
                                                            ::stat(payload.c_str(), &status);
                                                            return status;
                                                          }())
                                                              .version()});
  ASSERT_TRUE(reopened.is_string());
  // The in-place rewrite with 11010 bytes changes the file under the open reader, so later reads
  // are refused.
  writeFile(payload, std::string(11010, 'x'));
  EXPECT_EQ(bytesFailure(reopened, 0, 5), named(ErrorName::NotReadableError));
}

TEST_F(HistoryCacheTest, GroupsCleanOnlyPayloadsNoLongerPending) {
  const std::string v = writeManifest(manifestOfSize(kHistoryIndexThreshold));
  const json first = indexed({manifest, v});
  const json second = indexed({manifest, v});
  const json third = indexed({manifest, v});
  const auto exists = [&](const json& reply) {
    return fs::exists(cacheFolder() / reply["baseId"].get<std::string>());
  };
  // Release makes the second payload no longer pending, so the next groups call may remove it.
  perform("manifest-history-release", {second["token"]});  // no longer pending
  // Sealing the first removes payloads that are no longer pending, except its own: the second goes
  // and the pending third stays.
  perform("manifest-history-groups", {manifest, v, first["token"], json::array()});
  EXPECT_TRUE(exists(first));
  EXPECT_FALSE(exists(second));
  EXPECT_TRUE(exists(third)) << "still pending";
  // Sealing the third removes the first's payload, which was sealed and so no longer pending.
  perform("manifest-history-groups", {manifest, v, third["token"], json::array()});
  EXPECT_FALSE(exists(first));
  EXPECT_TRUE(exists(third));
}

TEST_F(HistoryCacheTest, GroupsKeepThePayloadOfAnIndexStillRunning) {
  const std::string v = writeManifest(manifestOfSize(kHistoryIndexThreshold));
  const json first = indexed({manifest, v});
  // The second index has scanned and written its payload but not yet answered when the first
  // one's groups clean the folder.
  std::optional<std::variant<std::exception_ptr, json>> outcome;
  spawn<json>(files.indexManifest(json::array({manifest, v})),
              [&](std::variant<std::exception_ptr, json> o) { outcome = std::move(o); });
  // The first step opens the manifest; the step below scans and writes the payload but does not
  // answer.
  queue.runBackground();  // the manifest opened on the grant's lane
  ASSERT_EQ(queue.runBackgroundOnly(), 1u);
  // Groups for the first token run while the second index is still in progress.
  perform("manifest-history-groups", {manifest, v, first["token"], json::array()});
  queue.runUntilIdle();
  // Background steps run until the second index answers or none are left.
  while (!outcome && queue.runBackground() > 0) {
  }
  ASSERT_TRUE(outcome.has_value());
  ASSERT_EQ(outcome->index(), 1u) << errorOf(std::get<0>(*outcome)).first;
  const json second = std::get<1>(*outcome);
  EXPECT_TRUE(fs::exists(cacheFolder() / second["baseId"].get<std::string>()));
}

}  // namespace
}  // namespace velmira::testing
