// Settings the application and the companion must agree on, each decided here once: the
// bundle's Info dictionary (read without GTK), the data folder, the sign-in hosts and the wall
// clock.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmira {

// The Info dictionary of a bundle: <bundle>/Contents/Info.json (the same keys as an Info.plist).
class BundleInfoFile {
 public:
  // Reads `contents`/Info.json once; a missing or malformed file (or one whose top level is not
  // an object) is an empty dictionary.
  explicit BundleInfoFile(std::filesystem::path contents);
  // The bundle folder itself (X.app): reads X.app/Contents/Info.json.
  static BundleInfoFile forBundle(const std::filesystem::path& bundle);
  // The bundle of the running executable when it lives in Contents/<folder>/ (the application,
  // Contents/MacOS/Velmira).
  static BundleInfoFile forRunningExecutable();
  // The bundle that holds the running companion at Contents/Resources/AI/<program>: the folder
  // three levels above the executable's own folder.
  static BundleInfoFile forRunningCompanion();

  const std::filesystem::path& contents() const { return contents_; }
  // Contents/Resources when it is a folder.
  std::optional<std::filesystem::path> resources() const;
  // CFBundleIdentifier when it is a non-empty text.
  std::optional<std::string> identifier() const;
  // A text value of the dictionary; none when absent or not a text.
  std::optional<std::string> string(std::string_view key) const;
  const nlohmann::json& dictionary() const { return info_; }

 private:
  std::filesystem::path contents_;
  nlohmann::json info_ = nlohmann::json::object();
};

inline constexpr std::string_view kDataDirectoryKey = "VelmiraDataDirectory";
inline constexpr std::string_view kDataFolderName = "Velmira Native";

// The data folder: the Info text "VelmiraDataDirectory" taken as a path as written; else
// $XDG_DATA_HOME/"Velmira Native" (~/.local/share/Velmira Native). Nothing is created.
std::filesystem::path dataFolder(const BundleInfoFile& info);

// A data folder that is not an absolute path (a relative HOME, or a relative Info value): each
// process would find it in its own working folder, so none may use it.
struct DataFolderError : std::runtime_error {
  DataFolderError();
};
inline constexpr std::string_view kRelativeDataFolder =
    "The data folder must be an absolute path: HOME and VelmiraDataDirectory may not be relative.";

// The data folder as every executable names it (the application prepares it, the companion
// checks its layout against it): dataFolder(info) with the symbolic links of its parent
// resolved once (the longest existing prefix, as canonicalisePath does) and its own name kept
// as written. A home reached through a link (/home -> /var/home) thus gives one path on both
// sides, while a link at the data folder itself still fails the private folder rule. Nothing is
// created. Throws DataFolderError for a relative folder, std::system_error when a parent
// cannot be examined.
std::filesystem::path resolvedDataFolder(const BundleInfoFile& info);

// Makes the XDG data folder (and its missing parents) with mode 0700 when it is missing, so
// that the default data folder has a parent; the data folder itself is not made. Does nothing
// when the Info dictionary names the data folder. Throws DataFolderError when the XDG data
// folder is relative (nothing is made then), std::system_error when a folder cannot be made.
void prepareDataFolderParent(const BundleInfoFile& info);

// The hosts a ChatGPT sign-in address may point to.
inline constexpr std::array<std::string_view, 2> kSignInHostNames = {"auth.openai.com",
                                                                     "chatgpt.com"};
std::set<std::string> signInHosts();

// Wall-clock time for records that carry a date. Components take a WallClock& so that tests
// can fix it.
class WallClock {
 public:
  using TimePoint = std::chrono::system_clock::time_point;
  virtual ~WallClock() = default;
  virtual TimePoint now() const = 0;
};

// The system's clock.
WallClock& systemWallClock();

// A clock that stands still until the test moves it.
class ManualWallClock final : public WallClock {
 public:
  explicit ManualWallClock(TimePoint start = TimePoint{}) : now_(start) {}
  TimePoint now() const override { return now_; }
  void set(TimePoint t) { now_ = t; }
  void advance(std::chrono::system_clock::duration d) { now_ += d; }

 private:
  TimePoint now_;
};

// ISO 8601 internet date and time in UTC: 2026-01-31T09:15:02Z, or with milliseconds
// 2026-01-31T09:15:02.347Z (truncated, never rounded up).
std::string iso8601(WallClock::TimePoint t, bool milliseconds = false);

}  // namespace velmira
