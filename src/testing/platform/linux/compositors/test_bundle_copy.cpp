/*
 * Builds a throwaway copy of the built bundle in a temporary folder. The constructor copies the
 * programs and resources, sets the identifier in Info.json to the prefix plus this process's id,
 * creates the private user folders and a password database naming the copy's home, and picks the
 * lock folder. command() and userFolders() then give a start what it needs. The destructor removes
 * the lock and reopen socket, named from that same identifier and lock folder.
 */
#include "testing/platform/linux/compositors/test_bundle_copy.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/app_identity.h"
#include "testing/password_database.h"

namespace velmira::gtk::compositors {

namespace fs = std::filesystem;
using velmira::testing::readFile;
using velmira::testing::writeFile;

namespace {

// Pairs of an environment variable and its folder under the copy's temporary folder; the
// constructor creates each folder and userFolders exports it, so one entry here serves both.
constexpr const char* kUserFolders[][2] = {{"HOME", "home"},
                                           {"XDG_CONFIG_HOME", "config"},
                                           {"XDG_DATA_HOME", "data"},
                                           {"XDG_CACHE_HOME", "cache"},
                                           {"XDG_RUNTIME_DIR", "runtime"}};

}  // namespace

TestBundleCopy::TestBundleCopy(const std::string& identifierPrefix,
                               const std::optional<fs::path>& startPage) {
  const fs::path from = VELMIRA_BUNDLE_CONTENTS;
  const fs::path contents = dir_ / "Velmira.app/Contents";
  fs::create_directories(contents / "MacOS");
  fs::create_directories(contents / "Resources");
  identifier_ = identifierPrefix + std::to_string(::getpid());
  auto info = nlohmann::json::parse(readFile(from / "Info.json"));
  info["CFBundleIdentifier"] = identifier_;
  writeFile(contents / "Info.json", info.dump());
  for (const char* program : {"MacOS/Velmira", "MacOS/velmira-desktop"})
    fs::copy_file(from / program, contents / program);
  for (const auto& entry : fs::directory_iterator(from / "Resources")) {
    const fs::path to = contents / "Resources" / entry.path().filename();
    // With a start page, Web becomes a folder holding only that page as index.html; every other
    // resource is copied recursively.
    if (startPage && entry.path().filename() == "Web") {
      fs::create_directory(to);
      fs::copy_file(*startPage, to / "index.html");
    } else {
      fs::copy(entry.path(), to, fs::copy_options::recursive);
    }
  }
  for (const auto& [name, folder] : kUserFolders) fs::create_directory(dir_ / folder);
  velmira::testing::writePasswordDatabaseNaming(dir_ / "home", dir_ / "passwd");
  // As root, the lock folder follows the copy's home, as named in the password database written
  // just above; otherwise it is this user's own temporary folder.
  lockFolder_ = ::geteuid() == 0 ? velmira::userTemporaryFolderPath({dir_ / "home"})
                                 : velmira::userTemporaryFolder();
  // Replace, not add: the runtime folder ends up owner-only (0700).
  fs::permissions(dir_ / "runtime", fs::perms::owner_all, fs::perm_options::replace);
}

TestBundleCopy::~TestBundleCopy() {
  // Errors are ignored, so a copy that was never started still ends without failing.
  std::error_code ignored;
  fs::remove(lockFolder_ / (identifier_ + ".lock"), ignored);
  fs::remove(reopenChannel(), ignored);
}

fs::path TestBundleCopy::program() const { return dir_ / "Velmira.app/Contents/MacOS/Velmira"; }

std::vector<std::string> TestBundleCopy::command() const {
  return velmira::testing::withPasswordDatabase(dir_ / "passwd", {program().string()});
}

std::map<std::string, std::string> TestBundleCopy::userFolders() const {
  std::map<std::string, std::string> folders;
  for (const auto& [name, folder] : kUserFolders) folders[name] = (dir_ / folder).string();
  return folders;
}

fs::path TestBundleCopy::reopenChannel() const { return lockFolder_ / (identifier_ + ".reopen"); }

}  // namespace velmira::gtk::compositors
