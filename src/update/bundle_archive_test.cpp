#include "update/bundle_archive.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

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

TEST(UpdateArchive, RefusesWhatWouldLeaveTheBundle) {
  const auto with = [](std::vector<ZipEntry> extra) {
    auto entries = bundleEntries("2.0.0");
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
  };
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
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
      // Each target stays inside as text; resolved, L1 is the bundle and L2 climbs out of it.
      {"a chain of links climbs out",
       with({{ZipEntry::link, "Velmira.app/a/b/c/L1", "../../.."},
             {ZipEntry::link, "Velmira.app/x/y/z/L2", "../../../a/b/c/L1/../../outside"}})},
      {"a link through a link to the staging folder",
       with({{ZipEntry::link, "Velmira.app/Contents/up", ".."},
             {ZipEntry::link, "Velmira.app/Contents/MacOS/out", "../up/.."}})},
      {"no Info.json",
       {{ZipEntry::folder, "Velmira.app/"},
        {ZipEntry::file, "Velmira.app/Contents/marker", "2.0.0"}}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path staging = dir / "staging";
    fs::create_directory(staging);
    const std::string zip = makeZip(c.entries);
    EXPECT_THROW(unpackBundleArchive(zip.data(), zip.size(), staging, "Velmira.app"),
                 UpdateArchiveError)
        << c.name;
    // Nothing beside the staging folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1)
        << c.name;
  }
  TempDir dir;
  EXPECT_THROW(unpackBundleArchive("PK\3\4garbage", 11, dir.path(), "Velmira.app"),
               UpdateArchiveError);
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
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) ||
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
    std::error_code ignored;
    fs::remove_all(staging, ignored);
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

TEST(UpdateInstall, AStagingFolderWithReadOnlyFoldersDoesNotOutliveTheRecovery) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to recover as another user)");
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path apps = dir / "apps";
  fs::create_directory(apps);
  ASSERT_EQ(::chown(apps.c_str(), testing::kNobody, testing::kNobody), 0);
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

}  // namespace
}  // namespace velmira
