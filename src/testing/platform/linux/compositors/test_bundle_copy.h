// For the compositor tests: a copy of the built bundle that a test starts on a compositor, with
// an identifier of its own (its lock and reopen socket meet no other start's) and private user
// folders; as root it starts where the password database names a home of the copy's own, so
// nothing of it lands in the real user's temporary folder, even when a test is killed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace velmira::gtk::compositors {

class TestBundleCopy {
 public:
  // The identifier is `identifierPrefix` and this process's id: short enough that the reopen
  // channel's path fits a socket address, as the lost-display helper connects to it by path. `startPage`: the one page of the
  // copy's Web/ (none: the bundle's own Web/).
  TestBundleCopy(const std::string& identifierPrefix,
                 const std::optional<std::filesystem::path>& startPage = std::nullopt);
  // Removes the lock and reopen socket a start left behind.
  ~TestBundleCopy();
  TestBundleCopy(const TestBundleCopy&) = delete;
  TestBundleCopy& operator=(const TestBundleCopy&) = delete;

  // The copy's launcher, Contents/MacOS/Velmira.
  std::filesystem::path program() const;
  // The command that starts the launcher (as root: in the copy's own home, the same process).
  std::vector<std::string> command() const;
  // A private folder beside the copy, for the starts' logs.
  const std::filesystem::path& folder() const { return dir_.path(); }
  // HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and XDG_RUNTIME_DIR: the private
  // folders, for a start's environment.
  std::map<std::string, std::string> userFolders() const;
  std::filesystem::path reopenChannel() const;

 private:
  velmira::testing::TempDir dir_;
  std::string identifier_;
  std::filesystem::path lockFolder_;
};

}  // namespace velmira::gtk::compositors
