#include "common/app_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "common/codex_runtime.h"
#include "common/paths.h"
#include "testing/as_user.h"
#include "testing/prerequisites.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope and restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppIdentity, HomeAndXdgFolders) {
  testing::TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv cache("XDG_CACHE_HOME", "relative/is/ignored");
  ScopedEnv config("XDG_CONFIG_HOME", "/etc/xdg-test-config");
  EXPECT_EQ(homeFolder(), dir.path());
  EXPECT_EQ(xdgDataHome(), dir.path() / ".local" / "share");
  EXPECT_EQ(xdgCacheHome(), dir.path() / ".cache");
  EXPECT_EQ(xdgConfigHome(), fs::path("/etc/xdg-test-config"));
  EXPECT_FALSE(fs::exists(dir.path() / ".local"));  // nothing is created

  ScopedEnv emptyHome("HOME", "");
  EXPECT_FALSE(homeFolder().empty());  // from the password database
}

// A home reached through a link (/home -> /var/home) is resolved once, so every folder derived
// from it names the real place; a home not made yet is resolved at its existing parent.
TEST(AppIdentity, AHomeReachedThroughALinkIsResolved) {
  testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "var" / "home" / "u");
  fs::create_directory_symlink(real / "var" / "home", real / "home");
  ScopedEnv data("XDG_DATA_HOME", nullptr);
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  ScopedEnv config("XDG_CONFIG_HOME", nullptr);
  for (const char* user : {"u", "not-made-yet"}) {
    ScopedEnv home("HOME", (real / "home" / user).c_str());
    const fs::path resolved = real / "var" / "home" / user;
    EXPECT_EQ(homeFolder(), resolved);
    EXPECT_EQ(xdgDataHome(), resolved / ".local" / "share");
    EXPECT_EQ(xdgCacheHome(), resolved / ".cache");
    EXPECT_EQ(xdgConfigHome(), resolved / ".config");
    EXPECT_EQ(DesktopCodexRuntime::defaultStandalone(homeFolder()).front(),
              (resolved / ".local" / "bin" / "codex").native());
  }
  ScopedEnv relative("HOME", "relative/home");
  EXPECT_EQ(homeFolder(), fs::path("relative/home"));  // as written: its users refuse it
}

// One folder per user whatever the environment says, so that every start of the user meets the
// same lock.
TEST(AppIdentity, TemporaryFolderComesFromTheUserAlone) {
  testing::TempDir dir;
  const std::string uid = std::to_string(::geteuid());
  const TemporaryFolderPlaces places{dir / "run", dir / "tmp", dir / "home"};
  for (const char* folder : {"run", "tmp", "home", "elsewhere"}) fs::create_directory(dir / folder);
  ::chmod((dir / "elsewhere").c_str(), 0700);
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);

  // No runtime folder: one of our own in the shared folder, with or without XDG_RUNTIME_DIR.
  std::optional<fs::path> first;
  for (const char* runtime : {static_cast<const char*>(nullptr), (dir / "elsewhere").c_str()}) {
    ScopedEnv env("XDG_RUNTIME_DIR", runtime);
    const fs::path own = userTemporaryFolder(places);
    EXPECT_EQ(own, dir / "tmp" / ("velmira-" + uid));
    EXPECT_NO_THROW(ensurePrivateFolder(own, {.create = false}));
    if (first) {
      EXPECT_EQ(own, *first);
    }
    first = own;
  }

  // The user's private runtime folder, whatever the environment names.
  const fs::path runtime = dir / "run" / uid;
  fs::create_directory(runtime);
  ::chmod(runtime.c_str(), 0700);
  EXPECT_EQ(userTemporaryFolder(places), runtime);
  {
    ScopedEnv env("XDG_RUNTIME_DIR", (dir / "elsewhere").c_str());
    EXPECT_EQ(userTemporaryFolder(places), runtime);
  }

  // One that is not private is passed over, and left as it was.
  ::chmod(runtime.c_str(), 0755);
  EXPECT_EQ(userTemporaryFolder(places), dir / "tmp" / ("velmira-" + uid));
  struct stat st;
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_NE(userTemporaryFolder(), fs::path("/tmp"));
}

// Another user's folder at the shared name: the home's, never theirs.
TEST(AppIdentity, AnotherUsersFolderAtTheSharedNameIsPassedOver) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to give a folder to another user)");
  testing::TempDir dir;
  const std::string uid = std::to_string(::geteuid());
  const TemporaryFolderPlaces places{dir / "run", dir / "tmp", dir / "home"};
  for (const char* folder : {"run", "tmp", "home"}) fs::create_directory(dir / folder);
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  const fs::path shared = dir / "tmp" / ("velmira-" + uid);
  ASSERT_EQ(userTemporaryFolder(places), shared);
  ASSERT_EQ(::chown(shared.c_str(), testing::kNobody, testing::kNobody), 0);
  EXPECT_EQ(userTemporaryFolder(places), dir / "home/.cache/velmira-tmp");
  EXPECT_NO_THROW(ensurePrivateFolder(dir / "home/.cache/velmira-tmp", {.create = false}));
}

}  // namespace
}  // namespace velmira
