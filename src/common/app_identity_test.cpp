#include "common/app_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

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
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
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

// The variables that name folders are resolved as the home is, so no caller meets the link; a
// relative one is ignored (XDG) or names no Codex home.
TEST(AppIdentity, FolderVariablesThroughALinkAreResolved) {
  testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "var" / "u");
  fs::create_directory_symlink(real / "var", real / "link");
  const fs::path linked = real / "link" / "u", resolved = real / "var" / "u";
  ScopedEnv home("HOME", (real / "var").c_str());
  ScopedEnv data("XDG_DATA_HOME", (linked / "data").c_str());
  ScopedEnv cache("XDG_CACHE_HOME", (linked / "cache").c_str());
  ScopedEnv config("XDG_CONFIG_HOME", (linked / "config").c_str());
  EXPECT_EQ(xdgDataHome(), resolved / "data");
  EXPECT_EQ(xdgCacheHome(), resolved / "cache");
  EXPECT_EQ(xdgConfigHome(), resolved / "config");

  const std::pair<const char*, std::optional<fs::path>> codexHomes[] = {
      {nullptr, real / "var" / ".codex"},
      {"", real / "var" / ".codex"},
      {"relative/codex", std::nullopt},
  };
  for (const auto& [value, expected] : codexHomes) {
    ScopedEnv codex("CODEX_HOME", value);
    EXPECT_EQ(codexHomeFolder(), expected) << (value ? value : "unset");
  }
  ScopedEnv codex("CODEX_HOME", (linked / "codex").c_str());
  EXPECT_EQ(codexHomeFolder(), resolved / "codex");
}

// One folder per user and machine whatever the environment says, so that every start of the
// user meets the same lock; and one per machine in a home that several machines share.
TEST(AppIdentity, TemporaryFolderComesFromTheUserAndTheMachineAlone) {
  testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "var/home/u");
  fs::create_directory_symlink(real / "var/home", real / "home");
  testing::writeFile(real / "machine-a", "4c4c4544004d3510804bb4c04f4d3233\n");
  testing::writeFile(real / "machine-b", "9f86d081884c7d659a2feaa0c55ad015\n");
  const TemporaryFolderPlaces a{real / "home/u", {real / "missing", real / "machine-a"}};

  const fs::path own = userTemporaryFolder(a);
  EXPECT_EQ(own.parent_path(), real / "var/home/u/.cache/velmira");
  EXPECT_EQ(own.filename(), machineKey(a));
  EXPECT_EQ(own.filename().native().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(own.filename().native().size(), 16u);
  EXPECT_NO_THROW(ensurePrivateFolder(own, {.create = false}));
  // The machine's identity is not written out.
  EXPECT_EQ(own.native().find("4c4c4544"), std::string::npos);

  // Whatever the start's environment names.
  for (const char* elsewhere : {static_cast<const char*>(nullptr), (real / "var").c_str()}) {
    ScopedEnv home("HOME", elsewhere);
    ScopedEnv cache("XDG_CACHE_HOME", elsewhere);
    ScopedEnv runtime("XDG_RUNTIME_DIR", elsewhere);
    ScopedEnv tmp("TMPDIR", elsewhere);
    EXPECT_EQ(userTemporaryFolder(a), own);
  }

  // Another machine with the same home has a folder of its own; without any identity the host
  // name stands in.
  const TemporaryFolderPlaces b{real / "home/u", {real / "machine-b"}};
  EXPECT_NE(userTemporaryFolder(b), own);
  EXPECT_EQ(userTemporaryFolder(b).parent_path(), own.parent_path());
  const TemporaryFolderPlaces none{real / "home/u", {real / "missing"}};
  EXPECT_EQ(machineKey(none), machineKey(none));
  EXPECT_NE(machineKey(none), machineKey(a));
  EXPECT_EQ(machineKey(none).size(), 16u);

  // A ~/.cache that is a link of the user's names the folder where it really lies.
  fs::create_directories(real / "var/home/v" / "elsewhere");
  fs::create_directory_symlink(real / "var/home/v/elsewhere", real / "var/home/v/.cache");
  EXPECT_EQ(userTemporaryFolder({real / "home/v", a.machineIdentities}),
            real / "var/home/v/elsewhere/velmira" / machineKey(a));

  // The system's: in the password database's home.
  const fs::path system = userTemporaryFolder();
  EXPECT_EQ(system.parent_path().parent_path().filename(), ".cache");
  EXPECT_FALSE(system.native().starts_with("/tmp/")) << system;
  EXPECT_FALSE(system.native().starts_with("/run/")) << system;
  EXPECT_EQ(system.filename(), machineKey());
}

// Every folder from the home down to the user's temporary folder, links resolved, must be one
// that no other user can rename, replace or fill; otherwise the folder is refused in one line
// naming the folder, and nothing is made in another user's folder. The cases plant what another
// user could have made first where ~/.cache leads (a link of the user's into a shared folder).
TEST(AppIdentity, TemporaryFolderRefusesAFolderOnItsWayThatAnotherUserCanChange) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (folders of another user)");
  testing::TempDir dir;
  const fs::path real = fs::canonical(dir.path());
  const auto folder = [&](const fs::path& path, fs::perms mode, unsigned owner = 0) {
    fs::create_directories(path);
    fs::permissions(path, mode, fs::perm_options::replace);
    ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
  };
  const auto open = fs::perms::all, sticky = fs::perms::all | fs::perms::sticky_bit;
  const auto own = fs::perms::owner_all;
  const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  const struct {
    const char* name;
    std::function<void(const fs::path& home)> plant;
    std::string refused;  // the folder the refusal names, below the test's folder; none: accepted
  } cases[] = {
      {"a ~/.cache linked into a 1777 folder with another user's velmira/",
       [&](const fs::path& home) {
         folder(real / "sticky", sticky);
         folder(real / "sticky/velmira", open, testing::kNobody);
         fs::create_directory_symlink(real / "sticky", home / ".cache");
       },
       "sticky"},
      {"a ~/.cache of the user's own in a 1777 folder",
       [&](const fs::path& home) {
         folder(real / "sticky2", sticky);
         folder(real / "sticky2/cache", own);
         fs::create_directory_symlink(real / "sticky2/cache", home / ".cache");
       },
       ""},
      {"a ~/.cache in a folder that is open to all",
       [&](const fs::path& home) {
         folder(real / "open", open);
         folder(real / "open/cache", own);
         fs::create_directory_symlink(real / "open/cache", home / ".cache");
       },
       "open"},
      {"another user's velmira/ in the user's ~/.cache",
       [&](const fs::path& home) {
         folder(home / ".cache", own);
         folder(home / ".cache/velmira", open, testing::kNobody);
       },
       "home/.cache/velmira"},
      {"a velmira/ that is a link",
       [&](const fs::path& home) {
         folder(home / ".cache", own);
         folder(real / "elsewhere", own);
         fs::create_directory_symlink(real / "elsewhere", home / ".cache/velmira");
       },
       "home/.cache/velmira"},
      {"another user's ~/.cache",
       [&](const fs::path& home) { folder(home / ".cache", shared, testing::kNobody); },
       "home/.cache"},
      {"a home open to all", [&](const fs::path& home) { folder(home, open); }, "home"},
      {"root's folders on the way",
       [&](const fs::path& home) {
         folder(home / ".cache", shared);
         folder(home / ".cache/velmira", shared);
       },
       ""},
  };
  const std::vector<fs::path> identity = {real / "machine-id"};
  testing::writeFile(identity.front(), "4c4c4544004d3510804bb4c04f4d3233\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(real / "home");
    for (const char* each : {"sticky", "sticky2", "open", "elsewhere"}) fs::remove_all(real / each);
    folder(real / "home", shared);
    c.plant(real / "home");
    if (HasFatalFailure()) return;
    const TemporaryFolderPlaces places{real / "home", identity};
    if (c.refused.empty()) {
      EXPECT_EQ(userTemporaryFolder(places).filename(), machineKey(places));
      continue;
    }
    try {
      userTemporaryFolder(places);
      ADD_FAILURE() << "accepted";
    } catch (const PrivateFolderError& error) {
      const std::string said = error.what();
      EXPECT_NE(said.find((real / c.refused).native() + " "), std::string::npos) << said;
      EXPECT_EQ(said.find('\n'), std::string::npos) << said;
    }
    // Nothing of the user's was made where another user could reach it.
    for (const char* each : {"sticky/velmira", "home/.cache/velmira"}) {
      if (fs::is_directory(fs::symlink_status(real / each))) {
        EXPECT_TRUE(fs::is_empty(real / each)) << each;
      }
    }
  }
}

// Where two users' caches meet in one folder, each has a folder of a name of its own.
TEST(AppIdentity, TemporaryFolderNameIsTheUsers) {
  VELMIRA_NEED(testing::canSwitchUser(), "root (to be another user)");
  const TemporaryFolderPlaces places{"/nonexistent", {"/etc/machine-id"}};
  const std::string mine = machineKey(places);
  EXPECT_EQ(testing::runAsUser([&] { return machineKey(places) == mine ? 1 : 0; }), 0);
  EXPECT_EQ(testing::runAsUser([&] { return machineKey(places) == machineKey(places) ? 0 : 1; }),
            0);
}

// An identity file that holds none (empty, or a bare line end) is passed over for the next
// one; the host name stands in only when none holds one.
TEST(AppIdentity, AnIdentityFileWithoutAnIdentityIsPassedOver) {
  testing::TempDir dir;
  testing::writeFile(dir / "identity", "9f86d081884c7d659a2feaa0c55ad015\n");
  testing::writeFile(dir / "empty", "");
  testing::writeFile(dir / "line-end", "\n");
  const std::string key = machineKey({{}, {dir / "identity"}});
  EXPECT_NE(key, machineKey({{}, {dir / "missing"}}));  // not the host name's
  for (const char* none : {"empty", "line-end"})
    EXPECT_EQ(machineKey({{}, {dir / none, dir / "identity"}}), key) << none;
}

// The folder's home is the password database's whatever $HOME names (su and sudo may leave it
// naming another user's home). Uses the running user's real home, where the folder lies.
TEST(AppIdentity, TheRealHomesTemporaryFolderIgnoresHOME) {
  const fs::path system = userTemporaryFolder();
  testing::TempDir dir;
  ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_EQ(userTemporaryFolder(), system);
  EXPECT_FALSE(fs::exists(dir / ".cache"));
}

}  // namespace
}  // namespace velmira
