#include "update/bundle_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <clocale>
#include <cstdio>
#include <functional>

#include "common/unique_fd.h"
#include "testing/as_user.h"
#include "testing/prerequisites.h"
#include "testing/update/update_test_support.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using testing::bundleEntries;
using testing::makeZip;
using testing::TempDir;
using testing::TestSigningKey;
using testing::ZipEntry;

TEST(UpdateSignature, OnlyTheKeysOwnSignatureOfTheSameBytesHolds) {
  TestSigningKey key, otherKey;
  const std::string bytes = makeZip(bundleEntries("2.0.0"));
  const std::string signature = key.sign(bytes);
  EXPECT_TRUE(verifyUpdateSignature(key.publicKey(), signature, bytes.data(), bytes.size()));

  std::string tampered = bytes;
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_FALSE(verifyUpdateSignature(key.publicKey(), signature, tampered.data(), tampered.size()));
  EXPECT_FALSE(verifyUpdateSignature(otherKey.publicKey(), signature, bytes.data(), bytes.size()));
  EXPECT_FALSE(verifyUpdateSignature(key.publicKey(), "", bytes.data(), bytes.size()));
  EXPECT_FALSE(verifyUpdateSignature("not base64!", signature, bytes.data(), bytes.size()));
  EXPECT_FALSE(
      verifyUpdateSignature(key.publicKey(), signature.substr(4), bytes.data(), bytes.size()));
  EXPECT_TRUE(validUpdatePublicKey(key.publicKey()));
  EXPECT_FALSE(validUpdatePublicKey(base64Encode(std::string(31, 'k'))));
}

TEST(UpdateArchive, UnpacksTheBundleWithModesAndLinks) {
  TempDir dir;
  const std::string zip = makeZip(bundleEntries("2.0.0"));
  unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app");
  const fs::path contents = dir / "Velmira.app" / "Contents";
  EXPECT_EQ(testing::readFile(contents / "marker"), "2.0.0");
  struct stat st {};
  ASSERT_EQ(::stat((contents / "MacOS" / "Velmira").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((contents / "marker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(fs::read_symlink(contents / "current"), "marker");
}

TEST(UpdateArchive, FoldersOnlyImpliedAreMadeWithoutGroupOrWorldWriteWhateverTheUmask) {
  // No folder entries at all: every folder is implied by the files below it.
  const std::string zip = makeZip({
      {ZipEntry::file, "Velmira.app/Contents/Info.json",
       "{\"CFBundleShortVersionString\": \"2.0.0\"}"},
      {ZipEntry::file, "Velmira.app/Contents/MacOS/Velmira", "#!/bin/sh\n", 0755},
      {ZipEntry::file, "Velmira.app/Contents/Resources/Web/index.html", "x"},
  });
  TempDir dir;
  const mode_t umask = ::umask(002);
  unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app");
  ::umask(umask);
  for (const char* folder :
       {"Velmira.app", "Velmira.app/Contents", "Velmira.app/Contents/MacOS",
        "Velmira.app/Contents/Resources", "Velmira.app/Contents/Resources/Web"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir / folder).c_str(), &st), 0) << folder;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
  }
}

TEST(UpdateArchive, RefusesWhatWouldLeaveTheBundle) {
  const auto with = [](std::vector<ZipEntry> extra) {
    auto entries = bundleEntries("2.0.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
    bool fromTheHeaders = true;
  } cases[] = {
      {"climbs out", with({{ZipEntry::file, "Velmira.app/../evil", "x"}})},
      {"climbs out at once", with({{ZipEntry::file, "../evil", "x"}})},
      {"absolute", with({{ZipEntry::file, "/tmp/evil", "x"}})},
      {"beside the bundle", with({{ZipEntry::file, "Other.app/evil", "x"}})},
      {"a dot piece", with({{ZipEntry::file, "Velmira.app/./evil", "x"}})},
      {"link to an absolute path", with({{ZipEntry::link, "Velmira.app/l", "/etc"}})},
      {"link above the bundle", with({{ZipEntry::link, "Velmira.app/Contents/l", "../../evil"}})},
      {"link to the staging folder", with({{ZipEntry::link, "Velmira.app/l", ".."}})},
      {"write through a link", with({{ZipEntry::link, "Velmira.app/in", "Contents"},
                                     {ZipEntry::file, "Velmira.app/in/evil", "x"}})},
      {"an entry inside a file", with({{ZipEntry::file, "Velmira.app/Contents/marker/x", "x"}})},
      {"a folder inside a link", with({{ZipEntry::folder, "Velmira.app/Contents/current/x/"}})},
      // Each target stays inside as text; resolved, L1 is the bundle and L2 climbs out of it.
      // Found as the kernel resolves them, once written.
      {"a chain of links climbs out",
       with({{ZipEntry::link, "Velmira.app/a/b/c/L1", "../../.."},
             {ZipEntry::link, "Velmira.app/x/y/z/L2", "../../../a/b/c/L1/../../outside"}}),
       false},
      {"a link through a link to the staging folder",
       with({{ZipEntry::link, "Velmira.app/Contents/up", ".."},
             {ZipEntry::link, "Velmira.app/Contents/MacOS/out", "../up/.."}}),
       false},
      {"no Info.json",
       {{ZipEntry::folder, "Velmira.app/"},
        {ZipEntry::file, "Velmira.app/Contents/marker", "2.0.0"}},
       false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path staging = dir / "staging";
    fs::create_directory(staging);
    const std::string zip = makeZip(c.entries);
    EXPECT_THROW(unpackBundleArchive(zip.data(), zip.size(), staging, "Velmira.app"),
                 UpdateArchiveError)
        << c.name;
    // Nothing beside the staging folder, and nothing in it when the headers tell.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << c.name;
    if (c.fromTheHeaders) {
      EXPECT_EQ(std::distance(fs::directory_iterator(staging), fs::directory_iterator()), 0)
          << c.name;
    }
  }
  TempDir dir;
  EXPECT_THROW(unpackBundleArchive("PK\3\4garbage", 11, dir.path(), "Velmira.app"),
               UpdateArchiveError);
}

TEST(UpdateArchive, NamesAreReadAsUTF8InEveryLocale) {
  auto entries = bundleEntries("2.0.0");
  entries.push_back(
      {ZipEntry::file, "Velmira.app/Contents/Resources/Caf\xc3\xa9 \xe2\x9c\x93.txt", "x"});
  entries.push_back(
      {ZipEntry::link, "Velmira.app/Contents/Resources/\xc3\xa9", "Caf\xc3\xa9 \xe2\x9c\x93.txt"});
  // Marked as UTF-8 names in the archive, as archivers in a UTF-8 locale mark them.
  ASSERT_TRUE(std::setlocale(LC_ALL, "C.UTF-8"));
  const std::string zip = makeZip(entries);
  // Read as in a session with LANG=C.
  ASSERT_TRUE(std::setlocale(LC_ALL, "C"));
  TempDir dir;
  unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app");
  EXPECT_EQ(testing::readFile(dir / "Velmira.app/Contents/Resources/\xc3\xa9"), "x");
}

TEST(UpdateArchive, RefusesSpecialFiles) {
  // A ZIP writer makes none of these: the mode is set in the archive's directory afterwards.
  for (const unsigned type : {0010000u /* FIFO */, 0020000u /* character device */,
                              0060000u /* block device */, 0140000u /* socket */}) {
    auto entries = bundleEntries("2.0.0");
    entries.push_back({ZipEntry::file, "Velmira.app/Contents/special", ""});
    const std::string zip =
        testing::withUnixMode(makeZip(entries), "Velmira.app/Contents/special", type | 0644);
    TempDir dir;
    EXPECT_THROW(unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app"),
                 UpdateArchiveError)
        << std::oct << type;
  }
}

TEST(UpdateArchive, LinksThroughLinksThatStayInsideAreKept) {
  auto entries = bundleEntries("2.0.0");
  entries.push_back({ZipEntry::link, "Velmira.app/a/b/c/L1", "../../.."});
  entries.push_back({ZipEntry::link, "Velmira.app/x/L2", "../a/b/c/L1/Contents/current"});
  entries.push_back({ZipEntry::link, "Velmira.app/dangling", "Contents/none/../.."});
  const std::string zip = makeZip(entries);
  TempDir dir;
  unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app");
  EXPECT_EQ(testing::readFile(dir / "Velmira.app/x/L2"), "2.0.0");
}

TEST(UpdateArchive, AnArchivePastTheUnpackCapIsStopped) {
  auto entries = bundleEntries("2.0.0");
  entries.push_back({ZipEntry::file, "Velmira.app/Contents/zeros", std::string(16 << 20, '\0')});
  const std::string zip = makeZip(entries);
  ASSERT_LT(zip.size(), 64u << 10);
  TempDir dir;
  try {
    unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app", {.bytes = 1 << 20});
    ADD_FAILURE() << "unpacked past the cap";
  } catch (const UpdateArchiveError& error) {
    EXPECT_STREQ(error.what(), "archive unpacks too large");
  }
  std::uintmax_t written = 0;
  for (const auto& item : fs::recursive_directory_iterator(dir.path())) {
    if (item.is_regular_file()) written += item.file_size();
  }
  EXPECT_LE(written, 1u << 20);
  // The same archive within a cap that holds it unpacks.
  TempDir roomy;
  unpackBundleArchive(zip.data(), zip.size(), roomy.path(), "Velmira.app", {.bytes = 17 << 20});
}

int entriesIn(const fs::path& folder) {
  return static_cast<int>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(UpdateArchive, APathMetTwiceIsRefusedBeforeAnythingIsWritten) {
  const std::string exe = "Velmira.app/Contents/MacOS/Velmira";
  const ZipEntry file{ZipEntry::file, exe, "#!/bin/sh\n", 0755};
  const ZipEntry link{ZipEntry::link, exe, "../marker"};
  const ZipEntry folder{ZipEntry::folder, exe + "/"};
  struct Case {
    const char* name;
    std::vector<ZipEntry> second;
  } cases[] = {
      {"file, file", {file, file}},
      {"file, link", {file, link}},
      {"file, folder", {file, folder}},
      {"link, file", {link, file}},
      {"link, link", {link, link}},
      {"link, folder", {link, folder}},
      {"folder, file", {folder, file}},
      {"folder, link", {folder, link}},
      {"folder, folder", {folder, folder}},
      {"the same folder with and without its slash",
       {{ZipEntry::folder, "Velmira.app/Contents/MacOS/x/"},
        {ZipEntry::folder, "Velmira.app/Contents/MacOS/x"}}},
      // Contents was only implied by the entries before it.
      {"a link over an implied folder", {{ZipEntry::link, "Velmira.app/Contents", "MacOS"}}},
      {"a folder over an implied folder", {{ZipEntry::folder, "Velmira.app/Contents/"}}},
      {"a link over the bundle", {{ZipEntry::link, "Velmira.app", "Contents"}}},
  };
  for (const auto& c : cases) {
    // Without the folder entries: every folder is implied by the files below it.
    std::vector<ZipEntry> entries = {
        {ZipEntry::file, "Velmira.app/Contents/Info.json",
         "{\"CFBundleShortVersionString\": \"2.0.0\"}"},
        {ZipEntry::file, "Velmira.app/Contents/marker", "2.0.0"},
    };
    entries.insert(entries.end(), c.second.begin(), c.second.end());
    const std::string zip = makeZip(entries);
    TempDir dir;
    EXPECT_THROW(unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app"),
                 UpdateArchiveError)
        << c.name;
    EXPECT_EQ(entriesIn(dir.path()), 0) << c.name;
  }
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// Runs `body` in a child once `setUp` has succeeded there, and answers its exit status (77 when
// `setUp` failed, -1 when the child did not exit).
int inChild(const std::function<bool()>& setUp, const std::function<int()>& body) {
  std::fflush(nullptr);
  const pid_t child = ::fork();
  if (child == 0) {
    if (!setUp()) ::_exit(77);
    try {
      ::_exit(body());
    } catch (...) {
      ::_exit(125);
    }
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

bool limitTo(int resource, rlim_t limit) {
  const rlimit bound{limit, limit};
  return ::setrlimit(resource, &bound) == 0;
}

// `body` in a child whose address space may grow by `headroom` at most (not under the address
// sanitizer, which reserves far more up front).
int withMemoryLimit(std::size_t headroom, const std::function<int()>& body) {
  return inChild(
      [headroom] {
        if (kAddressSanitizer) return true;
        long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
          if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
          std::fclose(statm);
        }
        return pages > 0 &&
               limitTo(RLIMIT_AS, static_cast<rlim_t>(pages) * ::sysconf(_SC_PAGESIZE) + headroom);
      },
      body);
}

// `body` in a child with a mount namespace of its own, where mounts stay private.
int inPrivateMounts(const std::function<int()>& body) {
  return inChild(
      [] {
        return ::unshare(CLONE_NEWNS) == 0 &&
               ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
      },
      body);
}

TEST(UpdateArchive, NamesTooLongOrTooDeepAreRefusedBeforeAnythingIsWritten) {
  const auto under = [](std::string name, int times, const std::string& piece) {
    for (int i = 0; i < times; ++i) name += "/" + piece;
    return name;
  };
  const std::string deep = under("Velmira.app", 20'000, "a");
  struct Case {
    const char* name;
    ZipEntry entry;
  } cases[] = {
      // 40 KB of name: a whole path per level would be hundreds of megabytes.
      {"20,000 folders deep", {ZipEntry::file, deep + "/f", "x"}},
      {"a folder 20,000 deep", {ZipEntry::folder, deep + "/"}},
      {"65 pieces", {ZipEntry::file, under("Velmira.app", 63, "a") + "/f", "x"}},
      {"a piece longer than the file system takes",
       {ZipEntry::file, "Velmira.app/Contents/" + std::string(NAME_MAX + 1, 'n'), "x"}},
      {"longer than a path may be",
       {ZipEntry::file, under("Velmira.app", 20, std::string(220, 'p'))}},
      {"a link to a path longer than a path may be",
       {ZipEntry::link, "Velmira.app/Contents/l", under("a", 2'100, "b")}},
  };
  for (const auto& c : cases) {
    auto entries = bundleEntries("2.0.0");
    entries.push_back(c.entry);
    const std::string zip = makeZip(entries);
    TempDir dir;
    const int status = withMemoryLimit(64 << 20, [&] {
      try {
        unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app");
      } catch (const UpdateArchiveError& error) {
        if (std::string_view(error.what()).starts_with("name too long")) return 0;
        std::fprintf(stderr, "refused with: %.300s\n", error.what());
        return 1;
      }
      return 2;
    });
    EXPECT_EQ(status, 0) << c.name;
    EXPECT_EQ(entriesIn(dir.path()), 0) << c.name;
  }
  // 64 pieces are still taken.
  auto entries = bundleEntries("2.0.0");
  entries.push_back({ZipEntry::file, under("Velmira.app", 62, "a") + "/f", "64"});
  const std::string zip = makeZip(entries);
  TempDir dir;
  unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app");
  EXPECT_EQ(testing::readFile(under(dir.path() / "Velmira.app", 62, "a") + "/f"), "64");
}

TEST(UpdateArchive, TheEntryCapHoldsBeforeAnythingIsWritten) {
  const auto entries = bundleEntries("2.0.0");
  const std::string zip = makeZip(entries);
  TempDir dir;
  try {
    unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app",
                        {.entries = entries.size() - 1});
    ADD_FAILURE() << "unpacked past the entry cap";
  } catch (const UpdateArchiveError& error) {
    EXPECT_STREQ(error.what(), "too many entries");
  }
  EXPECT_EQ(entriesIn(dir.path()), 0);
  TempDir exact;
  unpackBundleArchive(zip.data(), zip.size(), exact.path(), "Velmira.app",
                      {.entries = entries.size()});
}

TEST(UpdateArchive, AFullDiskIsNamed) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to mount a small file system)");
  auto entries = bundleEntries("2.0.0");
  entries.push_back({ZipEntry::file, "Velmira.app/Contents/large", std::string(1 << 20, 'z')});
  const std::string zip = makeZip(entries);
  TempDir dir;
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A 256 KiB file system, seen by this child only.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
        ::mount("none", dir.path().c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0) {
      ::_exit(77);
    }
    try {
      unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app");
    } catch (const UpdateArchiveError& error) {
      if (std::string(error.what()) == "not enough space on the disk") ::_exit(0);
      std::fprintf(stderr, "refused with: %s\n", error.what());
      ::_exit(1);
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  VELMIRA_NEED(WEXITSTATUS(status) != 77, "a private tmpfs (a mount namespace of its own)");
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The whole bundle at `bundle` is one version: every file says the same.
std::string wholeVersion(const fs::path& bundle) {
  if (!fs::is_directory(fs::symlink_status(bundle))) return "missing";
  std::string version;
  int files = 0;
  for (const auto& item : fs::recursive_directory_iterator(bundle)) {
    if (!item.is_regular_file() || item.path().filename() == "Info.json" ||
        item.path().filename() == "Velmira") {
      continue;
    }
    const auto text = testing::readFile(item.path());
    if (version.empty()) version = text;
    if (text != version) return "mixed";
    ++files;
  }
  return files == 51 ? version : "incomplete";
}

// Puts version 1.0.0 at `installed` and 2.0.0 in a staging folder beside it, and starts a child
// that installs it as the updater does (the swap, then the staging folder goes).
pid_t startInstall(const fs::path& installed, ExchangeNames exchange) {
  fs::remove_all(installed);
  testing::writeBundle(installed, "1.0.0", 50);
  const fs::path staging = makeStagingFolder(installed);
  testing::writeBundle(staging / "Velmira.app", "2.0.0", 50);
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      swapBundle(installed, staging / "Velmira.app", exchange);
    } catch (const std::system_error&) {
    }
    removeStagingFolder(staging);
    ::_exit(0);
  }
  return child;
}

// Waits `delay` from `start` without sleeping: a sleep's granularity is coarser than the
// install's first steps.
void waitUntil(std::chrono::steady_clock::time_point start, std::chrono::nanoseconds delay) {
  while (std::chrono::steady_clock::now() - start < delay) {
  }
}

TEST(UpdateInstall, AKilledInstallLeavesOneWholeBundle) {
  TempDir dir;
  const fs::path installed = dir / "Velmira.app";
  // Kill points spread evenly over the time a whole install takes (measured again before each
  // sweep), until kills have landed both before the exchange and after it, while the staging
  // folder was being removed.
  constexpr int kPoints = 16, kSweeps = 25;
  bool killedBefore = false, killedAfter = false;
  for (int sweep = 0; sweep < kSweeps && !(killedBefore && killedAfter); ++sweep) {
    pid_t child = startInstall(installed, exchangeNames);
    auto start = std::chrono::steady_clock::now();
    ::waitpid(child, nullptr, 0);
    const auto whole = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(wholeVersion(installed), "2.0.0");
    for (int point = 0; point < kPoints; ++point) {
      child = startInstall(installed, exchangeNames);
      start = std::chrono::steady_clock::now();
      waitUntil(start, whole * point / kPoints);
      ::kill(child, SIGKILL);
      int status = 0;
      ::waitpid(child, &status, 0);
      recoverInterruptedUpdates(installed);
      const std::string version = wholeVersion(installed);
      ASSERT_TRUE(version == "1.0.0" || version == "2.0.0")
          << sweep << "/" << point << ": " << version;
      // The staging folder never outlives the recovery.
      EXPECT_EQ(entriesIn(dir.path()), 1);
      if (WIFSIGNALED(status)) (version == "1.0.0" ? killedBefore : killedAfter) = true;
    }
  }
  EXPECT_TRUE(killedBefore) << "no kill landed before the exchange";
  EXPECT_TRUE(killedAfter) << "no kill landed after the exchange";
}

int refuseExchange(const char*, const char*) {
  errno = EINVAL;  // as network and FUSE file systems answer RENAME_EXCHANGE
  return -1;
}

TEST(UpdateInstall, WithoutAnAtomicExchangeTheBundleNeverLeavesItsPath) {
  TempDir dir;
  const fs::path installed = dir / "Velmira.app";
  for (int round = 0; round < 40; ++round) {
    const pid_t child = startInstall(installed, refuseExchange);
    // Watch the bundle's path until the child is killed part-way, or, every fourth round,
    // until it has finished.
    bool missing = false, ended = false;
    const bool toTheEnd = round % 4 == 3;
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(round * 50);
    while (!ended && (toTheEnd || std::chrono::steady_clock::now() < until)) {
      struct stat st {};
      if (::lstat(installed.c_str(), &st) != 0) missing = true;
      ended = ::waitpid(child, nullptr, WNOHANG) == child;
    }
    if (!ended) {
      ::kill(child, SIGKILL);
      ::waitpid(child, nullptr, 0);
    }
    EXPECT_FALSE(missing) << round;
    ASSERT_EQ(wholeVersion(installed), "1.0.0") << round;
    recoverInterruptedUpdates(installed);
    EXPECT_EQ(wholeVersion(installed), "1.0.0") << round;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
  }
}

TEST(UpdateInstall, ASwapThatCannotHappenIsFoundBeforehand) {
  TempDir dir;
  testing::writeBundle(dir / "Velmira.app", "1.0.0");
  checkBundleSwap(dir / "Velmira.app");
  EXPECT_THROW(checkBundleSwap(dir / "Velmira.app", refuseExchange), std::system_error);
  EXPECT_EQ(entriesIn(dir.path()), 1);  // the probe folders are gone
  // A bundle reached through a link moves as the link does.
  fs::create_directory_symlink("Velmira.app", dir / "Linked.app");
  checkBundleSwap(dir / "Linked.app");
  EXPECT_EQ(entriesIn(dir.path()), 2);
  fs::remove(dir / "Linked.app");
  fs::remove_all(dir / "Velmira.app");

  VELMIRA_NEED(testing::canSwitchUser(), "root (to check the swap as another user)");
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  struct Case {
    const char* name;
    mode_t folderMode, bundleMode;
    bool bundleOfAnotherUser, possible;
  } cases[] = {
      {"the user's own bundle", 0755, 0755, false, true},
      {"a read-only applications folder", 0555, 0755, false, false},
      {"a read-only bundle", 0755, 0555, false, false},
      {"another user's bundle", 0755, 0755, true, false},
  };
  for (const auto& c : cases) {
    const fs::path apps = dir / "apps";
    fs::remove_all(apps);
    const fs::path bundle = apps / "Velmira.app";
    testing::writeBundle(bundle, "1.0.0");
    for (const auto& item : fs::recursive_directory_iterator(apps)) {
      ASSERT_EQ(::lchown(item.path().c_str(), testing::kNobody, testing::kNobody), 0);
    }
    ASSERT_EQ(::chown(apps.c_str(), testing::kNobody, testing::kNobody), 0);
    if (c.bundleOfAnotherUser) {
      ASSERT_EQ(::chown(bundle.c_str(), 0, 0), 0);
    }
    ASSERT_EQ(::chmod(bundle.c_str(), c.bundleMode), 0);
    ASSERT_EQ(::chmod(apps.c_str(), c.folderMode), 0);
    const int status = testing::runAsUser([&bundle] {
      try {
        checkBundleSwap(bundle);
        return 0;
      } catch (const std::system_error&) {
        return 1;
      }
    });
    EXPECT_EQ(status, c.possible ? 0 : 1) << c.name;
    EXPECT_EQ(entriesIn(apps), 1) << c.name;
  }
}

// 0 when the swap check refuses `bundle` with `expected`, as the install itself then does.
int refusedAsTheInstallIs(const fs::path& bundle, int expected) {
  int checked = 0, installed = 0;
  try {
    checkBundleSwap(bundle);
  } catch (const std::system_error& error) {
    checked = error.code().value();
    std::fprintf(stderr, "the check says: %s\n", error.what());
  }
  const fs::path staging = makeStagingFolder(bundle);
  testing::writeBundle(staging / bundle.filename(), "2.0.0");
  try {
    swapBundle(bundle, staging / bundle.filename());
  } catch (const std::system_error& error) {
    installed = error.code().value();
  }
  removeStagingFolder(staging);
  if (checked == expected && installed == expected) return 0;
  std::fprintf(stderr, "check %d, install %d, expected %d\n", checked, installed, expected);
  return 1;
}

TEST(UpdateInstall, WhatTheFileSystemRefusesTheInstallIsFoundBeforehand) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to mount and to act as another user)");
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);

  // A bundle that is a mount point of its own (a bind mount).
  const fs::path bound = dir / "bound" / "Velmira.app";
  testing::writeBundle(bound, "1.0.0");
  int status = inPrivateMounts([&] {
    if (::mount(bound.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) return 77;
    return refusedAsTheInstallIs(bound, EBUSY);
  });
  VELMIRA_NEED(status != 77, "a bind mount (a mount namespace of its own)");
  EXPECT_EQ(status, 0) << "a bind mount";

  // A bundle in an overlay's lower layer, as an image holds it, without directory redirects.
  const fs::path layers = dir / "layers";
  fs::create_directory(layers);
  status = inPrivateMounts([&] {
    if (::mount("none", layers.c_str(), "tmpfs", 0, "mode=0755") != 0) return 77;
    for (const char* name : {"lower", "upper", "work", "merged"})
      fs::create_directory(layers / name);
    testing::writeBundle(layers / "lower" / "Velmira.app", "1.0.0");
    const std::string options = "lowerdir=" + (layers / "lower").string() +
                                ",upperdir=" + (layers / "upper").string() +
                                ",workdir=" + (layers / "work").string() + ",redirect_dir=off";
    if (::mount("overlay", (layers / "merged").c_str(), "overlay", 0, options.c_str()) != 0) {
      return 77;
    }
    if (const int refused = refusedAsTheInstallIs(layers / "merged" / "Velmira.app", EXDEV)) {
      return refused;
    }
    // One made in the overlay itself lies in its upper layer and moves.
    testing::writeBundle(layers / "merged" / "Other.app", "1.0.0");
    checkBundleSwap(layers / "merged" / "Other.app");
    return 0;
  });
  VELMIRA_NEED(status != 77, "an overlay file system (a mount namespace of its own)");
  EXPECT_EQ(status, 0) << "an overlay's lower layer";

  // Another user's bundle, writable to all, in a folder that is too but sticky.
  const fs::path shared = dir / "shared";
  fs::create_directory(shared);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  testing::writeBundle(shared / "Velmira.app", "1.0.0");
  ASSERT_EQ(::chmod((shared / "Velmira.app").c_str(), 0777), 0);
  EXPECT_EQ(
      testing::runAsUser([&] { return refusedAsTheInstallIs(shared / "Velmira.app", EPERM); }), 0)
      << "a sticky folder";
  EXPECT_EQ(entriesIn(shared), 1);
}

TEST(UpdateInstall, AFullDiskDuringTheSwapCheckIsNamed) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to mount a small file system)");
  TempDir dir;
  const int status = inPrivateMounts([&] {
    // Room for the bundle and no further folder.
    if (::mount("none", dir.path().c_str(), "tmpfs", 0, "nr_inodes=16,mode=0700") != 0) return 77;
    testing::writeBundle(dir / "Velmira.app", "1.0.0");
    for (int i = 0;; ++i) {
      const fs::path filling = dir / ("filling-" + std::to_string(i));
      if (!UniqueFd(::open(filling.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))) break;
    }
    try {
      checkBundleSwap(dir / "Velmira.app");
    } catch (const std::system_error& error) {
      if (std::string_view(error.what()) == "not enough space on the disk") return 0;
      std::fprintf(stderr, "refused with: %s\n", error.what());
      return 1;
    }
    return 2;
  });
  VELMIRA_NEED(status != 77, "a private tmpfs (a mount namespace of its own)");
  EXPECT_EQ(status, 0);
}

// An applications folder of testing::kNobody's in `dir`.
fs::path appsOfNobody(const TempDir& dir) {
  const fs::path apps = dir / "apps";
  EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  fs::create_directory(apps);
  EXPECT_EQ(::chown(apps.c_str(), testing::kNobody, testing::kNobody), 0);
  return apps;
}

TEST(UpdateInstall, AStagingFolderWithReadOnlyFoldersDoesNotOutliveTheRecovery) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to recover as another user)");
  TempDir dir;
  const fs::path apps = appsOfNobody(dir);
  const fs::path installed = apps / "Velmira.app";
  const int status = testing::runAsUser([&installed] {
    testing::writeBundle(installed, "2.0.0");
    // The old bundle, as the swap leaves it in the staging folder, with folders it made
    // read-only.
    const fs::path staging = makeStagingFolder(installed);
    testing::writeBundle(staging / "Velmira.app", "1.0.0");
    ::chmod((staging / "Velmira.app/Contents/MacOS").c_str(), 0);
    ::chmod((staging / "Velmira.app/Contents").c_str(), 0555);
    recoverInterruptedUpdates(installed);
    return fs::exists(staging) ? 1 : 0;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(entriesIn(apps), 1);
}

TEST(UpdateInstall, ADeepLeftoverIsRemovedWithinTheUsualDescriptorLimit) {
  TempDir dir;
  const fs::path installed = dir / "Velmira.app";
  testing::writeBundle(installed, "2.0.0");
  const fs::path staging = makeStagingFolder(installed);
  // 3,000 folders deep, a file and a read-only folder at every level: its paths are far longer
  // than a path may be.
  {
    UniqueFd at(::open(staging.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < 3'000 && at; ++level) {
      ASSERT_EQ(::mkdirat(at.get(), "d", 0700), 0);
      ASSERT_EQ(::mkdirat(at.get(), "r", 0500), 0);
      UniqueFd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
      ASSERT_TRUE(file);
      at = UniqueFd(::openat(at.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    ASSERT_TRUE(at);
  }
  const int status = inChild([] { return limitTo(RLIMIT_NOFILE, 1024); },
                             [&installed] {
                               const auto left = recoverInterruptedUpdates(installed);
                               for (const auto& what : left) {
                                 std::fprintf(stderr, "left: %.300s\n", what.c_str());
                               }
                               return left.empty() ? 0 : 1;
                             });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(entriesIn(dir.path()), 1);
  if (fs::exists(staging)) removeStagingFolder(staging);
}

TEST(UpdateInstall, WhatAnotherUserOwnsInALeftoverIsReportedAndTheRestRemoved) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to act as another user)");
  TempDir dir;
  const fs::path apps = appsOfNobody(dir);
  const fs::path installed = apps / "Velmira.app";
  fs::path staging;
  ASSERT_EQ(testing::runAsUser([&] {
              testing::writeBundle(installed, "2.0.0");
              // The old bundle, as the swap leaves it in the staging folder.
              const fs::path folder = makeStagingFolder(installed);
              testing::writeBundle(folder / "Velmira.app", "1.0.0", 5);
              fs::create_directories(folder / "Velmira.app/Contents/Resources/Web");
              testing::writeFile(folder / "Velmira.app/Contents/Resources/Web/index.html", "x");
              return 0;
            }),
            0);
  for (const auto& item : fs::directory_iterator(apps)) {
    if (item.path() != installed) staging = item.path();
  }
  ASSERT_FALSE(staging.empty());
  // Its executable's folder belongs to someone else.
  ASSERT_EQ(::chown((staging / "Velmira.app/Contents/MacOS").c_str(), 0, 0), 0);
  const int status = testing::runAsUser([&] {
    const auto left = recoverInterruptedUpdates(installed);
    for (const auto& what : left) std::fprintf(stderr, "left: %s\n", what.c_str());
    return left.size() == 1 &&
                   left[0].ends_with("/MacOS (was Velmira.app/Contents/MacOS): Permission denied")
               ? 0
               : 1;
  });
  EXPECT_EQ(status, 0);
  // Only that folder stays, and what holds it.
  std::vector<std::string> remaining;
  for (const auto& item : fs::recursive_directory_iterator(staging)) {
    remaining.push_back(item.path().filename().string());
  }
  std::sort(remaining.begin(), remaining.end());
  ASSERT_EQ(remaining.size(), 3u);  // with the folder that holds it
  EXPECT_EQ(remaining[0], "MacOS");
  EXPECT_EQ(remaining[1], "Velmira");
}

TEST(UpdateInstall, AnInterruptedTwoStepSwapIsPutBack) {
  TempDir dir;
  const fs::path installed = dir / "Velmira.app";
  const fs::path staging = makeStagingFolder(installed);
  // Killed between the two renames: the old bundle moved aside, the new one not yet in place.
  testing::writeBundle(staging / "Velmira.app.old", "1.0.0", 50);
  testing::writeBundle(staging / "Velmira.app", "2.0.0", 50);
  recoverInterruptedUpdates(installed);
  EXPECT_EQ(wholeVersion(installed), "1.0.0");
  EXPECT_FALSE(fs::exists(staging));
}

// As an ordinary user (root would pass every permission check and hide this), a folder of the
// leftover that the user left without access is given its owner's access back before it is
// entered: the staging folder itself, or what lies at its top.
TEST(UpdateInstall, ReadOnlyFoldersAtTheTopOfALeftoverAreOpenedUpAsTheirOwner) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to remove as another user)");
  const struct {
    const char* folder;  // in the staging folder
    mode_t mode;
  } cases[] = {{"", 0500}, {"", 0}, {"Velmira.app", 0500}, {"Velmira.app", 0}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path apps = appsOfNobody(dir);
    const fs::path installed = apps / "Velmira.app";
    const int status = testing::runAsUser([&installed, &c] {
      testing::writeBundle(installed, "2.0.0");
      const fs::path staging = makeStagingFolder(installed);
      testing::writeBundle(staging / "Velmira.app", "1.0.0");
      if (::chmod((staging / c.folder).c_str(), c.mode) != 0) return 2;
      const auto left = removeStagingFolder(staging);
      for (const auto& what : left) std::fprintf(stderr, "left: %s\n", what.c_str());
      return left.empty() && !fs::exists(fs::symlink_status(staging)) ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "'" << c.folder << "' " << std::oct << c.mode;
    EXPECT_EQ(entriesIn(apps), 1) << "'" << c.folder << "' " << std::oct << c.mode;
  }
}

// The name bounds from both sides: a piece of NAME_MAX bytes and a whole path one short of
// PATH_MAX are written; a whole path of PATH_MAX (no room left for its NUL) is refused first.
TEST(UpdateArchive, NamesAtTheirBoundsFromBothSides) {
  // An entry name under the bundle whose path in `root` is `length` bytes long.
  const auto nameOfLength = [](const fs::path& root, std::size_t length) {
    std::string name = "Velmira.app/Contents/";
    const std::size_t fixed = root.native().size() + 1;
    while (fixed + name.size() + NAME_MAX < length) name += std::string(200, 'p') + "/";
    return name + std::string(length - fixed - name.size(), 'f');
  };
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const std::string longestPiece = "Velmira.app/Contents/" + std::string(NAME_MAX, 'n');
  for (const std::string& name : {longestPiece, nameOfLength(root, PATH_MAX - 1)}) {
    auto entries = bundleEntries("2.0.0");
    entries.push_back({ZipEntry::file, name, "kept"});
    const std::string zip = makeZip(entries);
    TempDir taken;
    ASSERT_EQ(fs::canonical(taken.path()).native().size(), root.native().size());
    EXPECT_NO_THROW(unpackBundleArchive(zip.data(), zip.size(), taken.path(), "Velmira.app"))
        << name.size();
    EXPECT_EQ(testing::readFile(fs::canonical(taken.path()) / name), "kept") << name.size();
  }
  auto entries = bundleEntries("2.0.0");
  entries.push_back({ZipEntry::file, nameOfLength(root, PATH_MAX), "x"});
  const std::string zip = makeZip(entries);
  try {
    unpackBundleArchive(zip.data(), zip.size(), dir.path(), "Velmira.app");
    ADD_FAILURE() << "a path of PATH_MAX bytes was taken";
  } catch (const UpdateArchiveError& error) {
    EXPECT_TRUE(std::string_view(error.what()).starts_with("name too long")) << error.what();
  }
  EXPECT_EQ(entriesIn(dir.path()), 0);
}

template <int error>
int exchangeFailsWith(const char*, const char*) {
  errno = error;
  return -1;
}

// A full disk quota is as full as a full disk: the swap check names both alike, keeps the
// error number, and removes its probes; any other failure keeps its step and reason.
TEST(UpdateInstall, TheSwapCheckNamesAFullQuotaAsAFullDisk) {
  const struct {
    ExchangeNames exchange;
    int error;
    const char* text;
  } cases[] = {
      {exchangeFailsWith<ENOSPC>, ENOSPC, "not enough space on the disk"},
      {exchangeFailsWith<EDQUOT>, EDQUOT, "not enough space on the disk"},
      {exchangeFailsWith<EIO>, EIO, "exchange two folders: Input/output error"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    testing::writeBundle(dir / "Velmira.app", "1.0.0");
    try {
      checkBundleSwap(dir / "Velmira.app", c.exchange);
      ADD_FAILURE() << c.text;
    } catch (const std::system_error& error) {
      EXPECT_STREQ(error.what(), c.text);
      EXPECT_EQ(error.code().value(), c.error) << c.text;
    }
    EXPECT_EQ(entriesIn(dir.path()), 1) << c.text;
  }
}

}  // namespace
}  // namespace velmira
