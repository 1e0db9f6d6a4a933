/*
 * Implements the shared settings. BundleInfoFile reads Info.json under a Contents folder once, at
 * construction. It keeps an empty object when the file cannot be read as a regular file or gives
 * no parsed object, and it answers text lookups from that object. The data folder comes from the
 * Info key or else from the XDG data home. resolvedDataFolder canonicalises the folder's parent
 * but keeps its last name, and prepareDataFolderParent makes the XDG folder private. The sign-in
 * host set, the system wall clock and UTC ISO 8601 formatting are supplied here as well.
 */
#include "common/shared_settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/app_identity.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/small_file.h"
#include "common/unique_fd.h"

namespace velmira {
namespace fs = std::filesystem;

BundleInfoFile::BundleInfoFile(fs::path contents) : contents_(std::move(contents)) {
  // A FIFO or anything else in the file's place must not hold the start: no information.
  if (auto text = readBundleFile(contents_ / "Info.json")) {
    // When parsing gives nothing, info_ keeps its empty-object default.
    if (auto parsed = parseJsonObject(*text)) info_ = std::move(*parsed);
  }
}

BundleInfoFile BundleInfoFile::forBundle(const fs::path& bundle) {
  return BundleInfoFile(bundle / "Contents");
}

namespace {
fs::path runningExecutable() {
  std::error_code error;
  // /proc/self/exe is the kernel's link to the running program. A failure is reported through
  // `error`, not thrown.
  return fs::read_symlink("/proc/self/exe", error);
}
}  // namespace

BundleInfoFile BundleInfoFile::forRunningExecutable() {
  // Two parent_path steps take Contents/MacOS/Velmira to Contents.
  return BundleInfoFile(runningExecutable().parent_path().parent_path());
}

// Four parent_path steps take <bundle>/Contents/Resources/AI/<program> to <bundle>, and forBundle
// then appends Contents.
BundleInfoFile BundleInfoFile::forRunningCompanion() {
  // <bundle>/Contents/Resources/AI/<program>
  return forBundle(runningExecutable().parent_path().parent_path().parent_path().parent_path());
}

std::optional<fs::path> BundleInfoFile::resources() const {
  std::error_code error;
  auto folder = contents_ / "Resources";
  // With an error_code, is_directory reports a failure as false instead of throwing.
  if (!fs::is_directory(folder, error)) return std::nullopt;
  return folder;
}

std::optional<std::string> BundleInfoFile::identifier() const {
  auto id = string("CFBundleIdentifier");
  // An empty identifier counts as none.
  if (id && id->empty()) return std::nullopt;
  return id;
}

std::optional<std::string> BundleInfoFile::string(std::string_view key) const {
  // A key with a non-text value, such as {"N":1}, gives none.
  const std::string* text = jsonMember<std::string>(info_, key);
  if (!text) return std::nullopt;
  return *text;
}

fs::path dataFolder(const BundleInfoFile& info) {
  // A named folder is returned exactly as written, relative or not; resolvedDataFolder refuses a
  // relative one.
  if (auto named = info.string(kDataDirectoryKey)) return fs::path(*named);
  return xdgDataHome() / kDataFolderName;
}

DataFolderError::DataFolderError() : std::runtime_error(std::string(kRelativeDataFolder)) {}

fs::path resolvedDataFolder(const BundleInfoFile& info) {
  std::string text = dataFolder(info).native();
  // Empty or relative text throws before anything is examined.
  if (text.empty() || text.front() != '/') throw DataFolderError();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  const fs::path folder(text);
  // "/", "/x/." or "/x/..": the last component names no folder of its own.
  const fs::path name = folder.filename();
  if (name.empty() || name == "." || name == "..") return canonicalisePath(folder);
  // Only the parent is canonicalised, so a link at the data folder itself survives. With /home ->
  // /var/home, /home/data gives /var/home/data.
  return canonicalisePath(folder.parent_path()) / name;
}

void prepareDataFolderParent(const BundleInfoFile& info) {
  // A named data folder needs no XDG parent.
  if (info.string(kDataDirectoryKey)) return;
  const fs::path base = xdgDataHome();
  // A relative XDG folder throws before anything is made in the working folder.
  if (!base.is_absolute()) throw DataFolderError();
  makePrivateFolder(base);
}

std::set<std::string> signInHosts() {
  return std::set<std::string>(kSignInHostNames.begin(), kSignInHostNames.end());
}

namespace {
class SystemWallClock final : public WallClock {
 public:
  TimePoint now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

WallClock& systemWallClock() {
  // Created on the first call; every call returns the same object.
  static SystemWallClock clock;
  return clock;
}

std::string iso8601(WallClock::TimePoint t, bool milliseconds) {
  using namespace std::chrono;
  // floor rather than a cast truncates toward the past: 02.347999 s prints .347, and for times
  // before 1970 the fraction still stays between 0 and 999.
  const auto ms = floor<std::chrono::milliseconds>(t.time_since_epoch());
  const auto secs = floor<seconds>(ms);
  const std::time_t whole = static_cast<std::time_t>(secs.count());
  std::tm parts{};
  ::gmtime_r(&whole, &parts);
  char text[96];
  const int fraction = static_cast<int>((ms - secs).count());
  if (milliseconds) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  fraction);
  } else {
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", parts.tm_year + 1900,
                  parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  }
  return text;
}

}  // namespace velmira
