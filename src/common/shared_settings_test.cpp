/*
 * Tests how BundleInfoFile reads text values and how it treats bad, missing, linked, FIFO and
 * folder Info files. It also covers the default data folder under XDG_DATA_HOME and the 0700
 * parents that prepareDataFolderParent makes. resolvedDataFolder must resolve links in the parent
 * and refuse relative folders. Further tests check iso8601 with and without milliseconds and the
 * sign-in host set. EnvOverride restores the earlier value of its variable, or unsets it, when it
 * is destroyed, so changes to HOME or XDG_DATA_HOME do not reach other tests.
 */
#include "common/shared_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// Sets an environment variable for one scope.
class EnvOverride {
 public:
  // The old value is copied before setenv, since the text getenv pointed to may not survive the
  // change.
  EnvOverride(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Overrides of the same variable undo in reverse order: a later one, destroyed first, restores
  // the earlier one's value, which that one then restores in turn.
  ~EnvOverride() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Points at the caller's name, which must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(BundleInfoFile, ReadsTextsAndToleratesBadFiles) {
  testing::TempDir dir;
  const auto app = dir.path() / "X.app";
  fs::create_directories(app / "Contents" / "Resources" / "AI");
  testing::writeFile(
      app / "Contents" / "Info.json",
      R"({"CFBundleIdentifier":"app.test","VelmiraDataDirectory":"rel/data","N":1})");
  const auto info = BundleInfoFile::forBundle(app);
  EXPECT_EQ(info.identifier(), "app.test");
  EXPECT_EQ(info.string("VelmiraDataDirectory"), "rel/data");
  EXPECT_EQ(info.string("N"), std::nullopt);
  EXPECT_EQ(info.resources(), app / "Contents" / "Resources");
  EXPECT_EQ(dataFolder(info), fs::path("rel/data"));  // as written

  // The bad texts are an array, broken JSON, a JSON string, and an object followed by a NUL byte
  // and more text; the explicit length 11 keeps the NUL inside the string.
  for (const std::string& bad : std::vector<std::string>{"[1,2]", "{not json", "\"text\"",
                                                          std::string("{\"N\":\"x\"}\0{", 11)}) {
    testing::writeFile(app / "Contents" / "Info.json", bad);
    EXPECT_TRUE(BundleInfoFile::forBundle(app).dictionary().empty()) << bad;
  }
  // A bundle that does not exist reads as an empty dictionary.
  EXPECT_TRUE(BundleInfoFile::forBundle(dir.path() / "none.app").dictionary().empty());

  // The bundle may be assembled from links; a FIFO in the file's place (which would hold a reader
  // that waited for a writer) or a folder reads as no information.
  testing::writeFile(dir.path() / "real.json", R"({"CFBundleIdentifier":"app.linked"})");
  fs::remove(app / "Contents" / "Info.json");
  // Info.json is read through a final link, so a bundle assembled from links still gives its
  // values.
  fs::create_symlink(dir.path() / "real.json", app / "Contents" / "Info.json");
  EXPECT_EQ(BundleInfoFile::forBundle(app).identifier(), "app.linked");
  fs::remove(app / "Contents" / "Info.json");
  // The FIFO is found not to be a regular file and reads as empty, without waiting for a writer.
  ASSERT_EQ(::mkfifo((app / "Contents" / "Info.json").c_str(), 0600), 0);
  EXPECT_TRUE(BundleInfoFile::forBundle(app).dictionary().empty());
  fs::remove(app / "Contents" / "Info.json");
  fs::create_directory(app / "Contents" / "Info.json");
  EXPECT_TRUE(BundleInfoFile::forBundle(app).dictionary().empty());
}

TEST(DataFolder, DefaultsUnderXdgDataHomeAndMakesItsParentPrivate) {
  testing::TempDir dir;
  // Neither "missing" nor "share" exists yet, so prepareDataFolderParent must make both.
  const auto xdg = dir.path() / "missing" / "share";
  EnvOverride env("XDG_DATA_HOME", xdg.string());
  const BundleInfoFile none(dir.path() / "no-bundle");
  EXPECT_EQ(dataFolder(none), xdg / "Velmira Native");
  prepareDataFolderParent(none);
  // Both the made parent and its own made parent must have mode 0700 exactly.
  for (const auto& folder : {dir.path() / "missing", xdg}) {
    struct stat st;
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
  }
  // Only the parent is made, not the data folder itself.
  EXPECT_FALSE(fs::exists(xdg / "Velmira Native"));
  // A second call with existing folders must not throw.
  prepareDataFolderParent(none);  // existing folders are fine
}

TEST(DataFolder, ResolvedOnceAtItsParentAndNeverRelative) {
  testing::TempDir dir;
  // canonical resolves any link in the temporary folder's own path, so the expected paths compare
  // equal to the resolved ones.
  const auto real = fs::canonical(dir.path());
  fs::create_directories(real / "var" / "home" / "data");
  // real/home links to var/home, as /home may link to /var/home.
  fs::create_directory_symlink(real / "var" / "home", real / "home");
  // A link at the data folder itself, which resolution must keep.
  fs::create_directory_symlink(real / "var" / "home" / "data", real / "linked");
  fs::create_directories(real / "X.app" / "Contents");
  const auto named = [&](const std::string& folder) {
    testing::writeFile(real / "X.app" / "Contents" / "Info.json",
                       nlohmann::json{{"VelmiraDataDirectory", folder}}.dump());
    return BundleInfoFile::forBundle(real / "X.app");
  };
  // A link in the parent is resolved, a missing tail is kept after the resolved prefix, a trailing
  // slash is dropped, and a link at the folder itself is kept.
  const struct {
    std::string folder;
    fs::path resolved;
  } cases[] = {
      {(real / "home" / "data").native(), real / "var" / "home" / "data"},
      {(real / "home" / "missing" / "data").native(), real / "var" / "home" / "missing" / "data"},
      {(real / "home" / "data").native() + "/", real / "var" / "home" / "data"},
      // A link at the data folder itself is kept, for the private folder rule to refuse.
      {(real / "linked").native(), real / "linked"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(resolvedDataFolder(named(c.folder)), c.resolved) << c.folder;
  // A relative Info value throws.
  EXPECT_THROW(resolvedDataFolder(named("rel/data")), DataFolderError);

  // The default folder under a home reached through a link; a relative home is refused
  // before anything is made in the working folder.
  const BundleInfoFile none(real / "no-bundle");
  // An empty XDG_DATA_HOME leaves the default at $HOME/.local/share, as the expected path shows.
  EnvOverride noXdg("XDG_DATA_HOME", "");
  EnvOverride home("HOME", (real / "home").native());
  EXPECT_EQ(resolvedDataFolder(none),
            real / "var" / "home" / ".local" / "share" / "Velmira Native");
  // The nested override sets a relative HOME. The working folder moves to real so that any folder
  // made from it would appear under real, where the last check looks.
  EnvOverride relative("HOME", "rel-home");
  const auto cwd = fs::current_path();
  fs::current_path(real);
  EXPECT_THROW(resolvedDataFolder(none), DataFolderError);
  EXPECT_THROW(prepareDataFolderParent(none), DataFolderError);
  // The original working folder is restored before the final check and for later tests.
  fs::current_path(cwd);
  EXPECT_FALSE(fs::exists(real / "rel-home"));
}

TEST(WallClock, Iso8601WithAndWithoutMilliseconds) {
  // 999 microseconds past .347 must still print .347, because milliseconds are truncated.
  const auto t = sys_days{year{2026} / 1 / 31} + 9h + 15min + 2s + 347ms + 999us;
  ManualWallClock clock(t);
  EXPECT_EQ(iso8601(clock.now()), "2026-01-31T09:15:02Z");
  EXPECT_EQ(iso8601(clock.now(), true), "2026-01-31T09:15:02.347Z");
  // advance moves the clock one second and keeps the fraction.
  clock.advance(1s);
  EXPECT_EQ(iso8601(clock.now(), true), "2026-01-31T09:15:03.347Z");
  // A time of whole seconds prints .000.
  EXPECT_EQ(iso8601(sys_days{year{1999} / 12 / 31} + 23h + 59min + 59s, true),
            "1999-12-31T23:59:59.000Z");
}

TEST(SignInHosts, TheTwoHosts) {
  EXPECT_EQ(signInHosts(), (std::set<std::string>{"auth.openai.com", "chatgpt.com"}));
}

}  // namespace
}  // namespace velmira
