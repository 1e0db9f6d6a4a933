// A library's original files: the folder "原始文件" right below the library's root holds
// files named by a 64-digit lower-case hexadecimal digest. The store reads them by name only;
// it never computes or checks a digest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/json.h"
#include "common/small_file.h"
#include "store/desktop_files.h"

namespace velmira {
namespace {

constexpr std::string_view kOriginalsFolder = "原始文件";
constexpr std::size_t kMaximumItems = 32;
constexpr std::int64_t kMaximumFileBytes = 1 << 20;
constexpr std::int64_t kMaximumBatchBytes = 2 << 20;

struct Original {
  std::string digest;
  std::int64_t size = 0;
};

DesktopError named(std::string_view name) { return DesktopError(name); }

bool isDigest(const std::string* digest) {
  if (!digest) return false;
  const std::string& text = *digest;
  if (text.size() != 64) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string versionWithoutZeroNanos(const struct stat& status) {
  if (status.st_mtim.tv_nsec == 0 || status.st_ctim.tv_nsec == 0) return {};
  return FileIdentity::of(status).version();
}

// Runs on the user-initiated lane: touches only the folder's descriptor and its own copies.
nlohmann::json readOriginals(const std::vector<Original>& originals, const SharedFd& folder,
                             bool versionsOnly) {
  auto answer = nlohmann::json::array();
  for (const auto& original : originals) {
    UniqueFd file(::openat(folder->get(), original.digest.c_str(),
                           O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    if (!file) throw named(ErrorName::NotFoundError);
    struct stat before {};
    if (::fstat(file.get(), &before) != 0 || !S_ISREG(before.st_mode) ||
        before.st_size != original.size)
      throw named(ErrorName::NotReadableError);
    if (versionsOnly) {
      answer.push_back({{"digest", original.digest}, {"version", versionWithoutZeroNanos(before)}});
      continue;
    }
    // One byte more than expected, so a file that grew shows.
    std::string bytes(static_cast<std::size_t>(original.size) + 1, '\0');
    const std::size_t done = readAt(file.get(), bytes.data(), bytes.size(), 0);
    struct stat after {};
    if (done != static_cast<std::size_t>(original.size) || ::fstat(file.get(), &after) != 0 ||
        FileIdentity::of(after) != FileIdentity::of(before))
      throw named(ErrorName::NotReadableError);
    bytes.resize(done);
    answer.push_back({{"digest", original.digest},
                      {"bytes", base64Encode(bytes)},
                      {"version", FileIdentity::of(after).version()}});
  }
  return answer;
}

}  // namespace

Task<nlohmann::json> DesktopFiles::readOriginalBatch(nlohmann::json arguments) {
  if (!arguments.is_array() || arguments.size() < 2 || arguments.size() > 3 ||
      !arguments[1].is_array() || arguments[1].size() > kMaximumItems)
    throw named(ErrorName::TypeMismatchError);
  for (const auto& item : arguments[1])
    if (!item.is_object()) throw named(ErrorName::TypeMismatchError);

  // The folder is opened, read and opened again on the grant's lane.
  const std::string lane = laneOf(arguments[0]);
  const auto openFolder = [this, tables = grantTables(), handle = arguments[0]] {
    const UsingTables using_(tables);
    const auto item = resolve(handle, false);
    if (item.kind != FileKind::Directory || item.path.size() != 1 ||
        item.path[0] != kOriginalsFolder)
      throw named(ErrorName::NotAllowedError);
    return makeSharedFd(openItem(item, item.path, FileKind::Directory));
  };
  auto open = onSerial(services_.queue, lane, openFolder);
  const SharedFd folder = co_await open;

  const bool versionsOnly =
      arguments.size() == 3 && arguments[2].is_boolean() && arguments[2].get<bool>();
  std::vector<Original> originals;
  std::int64_t total = 0;
  for (const auto& item : arguments[1]) {
    const std::string* digest = jsonMember<std::string>(item, "digest");
    const std::int64_t size = jsonMember<std::int64_t>(item, "size").value_or(-1);
    if (!isDigest(digest) || size < 0) throw named(ErrorName::DataError);
    // Only sizes that passed the per-file cap are added, so the total cannot overflow.
    if (!versionsOnly && (size > kMaximumFileBytes || (total += size) > kMaximumBatchBytes))
      throw named(ErrorName::DataError);
    originals.push_back({*digest, size});
  }

  // A named awaiter: GCC 12 destroys a capturing lambda inside a co_await operand twice.
  auto read = onSerial(
      services_.queue, lane, [originals = std::move(originals), folder, versionsOnly, openFolder] {
        nlohmann::json answer = readOriginals(originals, folder, versionsOnly);
        // Refuse an answer read from a folder that was replaced meanwhile.
        const SharedFd now = openFolder();
        struct stat before {
        }, after{};
        if (::fstat(folder->get(), &before) != 0 || ::fstat(now->get(), &after) != 0 ||
            before.st_dev != after.st_dev || before.st_ino != after.st_ino)
          throw named(ErrorName::NotReadableError);
        return answer;
      });
  co_return co_await read;
}

}  // namespace velmira
