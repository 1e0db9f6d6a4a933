// Property: whatever archive unpackBundleArchive is given, nothing outside the staging folder is
// made or changed; what it unpacks holds only folders, regular files and links, with no set-id
// bits and no group or world write; and when it accepts, every link resolves inside the bundle.
//
// Input: a first byte with bit 0 clear, then the archive's bytes as they are; or with bit 0 set,
// records that are made into an archive, so that the fuzzer reaches past the ZIP structure:
//   kind (bits 0-1: file, folder, link, or a file whose directory entry says FIFO; bit 2: name
//   under "Velmira.app/"; bits 3-4: file mode 0644, 0755, 04755, 0666; bit 5: the data repeated
//   up to 1024 times), name length, name, data length (two bytes, little end first), data.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/update/test_zip.h"
#include "update/bundle_archive.h"

namespace {

namespace fs = std::filesystem;
using velmira::testing::ZipEntry;

constexpr const char* kBundle = "Velmira.app";
constexpr const char* kKept = "left alone";

// One folder for the whole run: the staging folder and, beside it, a folder that must stay as
// it is.
struct Place {
  Place() {
    // Folders the archive names only as parents follow the umask, as they do for the user.
    ::umask(022);
    // Memory rather than disk unless TMPDIR says otherwise: every input makes and removes files.
    const fs::path parent = !std::getenv("TMPDIR") && ::access("/dev/shm", W_OK) == 0
                                ? fs::path("/dev/shm")
                                : fs::temp_directory_path();
    std::string pattern = (parent / "bundle-archive-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    base = pattern;
    fs::create_directory(base / "outside");
    std::ofstream(base / "outside" / "keep") << kKept;
  }
  ~Place() {
    std::error_code ignored;
    fs::remove_all(base, ignored);
  }
  fs::path base;
};

std::string archiveFrom(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || (data[0] & 1) == 0) {
    return size == 0 ? std::string()
                     : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  }
  std::size_t at = 1;
  const auto take = [&](std::size_t n) {
    n = std::min(n, size - at);
    std::string piece(reinterpret_cast<const char*>(data + at), n);
    at += n;
    return piece;
  };
  std::vector<ZipEntry> entries;
  std::vector<std::string> fifos;
  while (at < size) {
    const std::uint8_t kind = data[at++];
    ZipEntry entry;
    entry.kind = (kind & 3) == 1   ? ZipEntry::folder
                 : (kind & 3) == 2 ? ZipEntry::link
                                   : ZipEntry::file;
    const std::size_t nameLength = at < size ? data[at++] : 0;
    entry.name = ((kind & 4) ? std::string(kBundle) + "/" : std::string()) + take(nameLength);
    std::size_t dataLength = 0;
    for (int i = 0; i < 2 && at < size; ++i) dataLength |= std::size_t{data[at++]} << (8 * i);
    entry.content = take(dataLength);
    if ((kind & 32) && !entry.content.empty()) {
      std::string repeated;
      for (std::size_t i = 0; i < 1024 && repeated.size() < (1u << 20); ++i) {
        repeated += entry.content;
      }
      entry.content = std::move(repeated);
    }
    static constexpr int kModes[] = {0644, 0755, 04755, 0666};
    entry.mode = kModes[(kind >> 3) & 3];
    if ((kind & 3) == 3) fifos.push_back(entry.name);
    entries.push_back(std::move(entry));
  }
  std::string zip = velmira::testing::buildZip(entries);
  for (const auto& name : fifos) {
    if (auto changed = velmira::testing::setUnixMode(zip, name, 0010644)) zip = std::move(*changed);
  }
  return zip;
}

// Every entry below `folder` (links not followed) is a folder, a regular file or a link, with
// no set-id bits and no group or world write; when `bundle` is given, every link resolves
// beneath it.
void checkTree(const fs::path& folder, const fs::path* bundle) {
  int root = -1;
  if (bundle) {
    root = ::open(bundle->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) std::abort();
  }
  for (const auto& item : fs::recursive_directory_iterator(folder)) {
    struct stat st {};
    if (::lstat(item.path().c_str(), &st) != 0) std::abort();
    if (S_ISLNK(st.st_mode)) {
      if (!bundle) continue;
      open_how how{};
      how.flags = O_PATH | O_CLOEXEC;
      how.resolve = RESOLVE_BENEATH;
      const std::string inside = item.path().lexically_relative(*bundle).string();
      const long fd = ::syscall(SYS_openat2, root, inside.c_str(), &how, sizeof how);
      if (fd >= 0) {
        ::close(static_cast<int>(fd));
      } else if (errno == EXDEV) {
        std::abort();  // an accepted link leads out of the bundle
      }
    } else if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
      std::abort();
    } else if (st.st_mode & (S_ISUID | S_ISGID | S_IWGRP | S_IWOTH)) {
      std::abort();
    }
  }
  if (root >= 0) ::close(root);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Place place;
  const std::string zip = archiveFrom(data, size);
  const fs::path staging = place.base / "staging";
  fs::create_directory(staging);
  bool accepted = true;
  try {
    velmira::unpackBundleArchive(zip.data(), zip.size(), staging, kBundle,
                                 {.bytes = 256 * 1024, .entries = 64});
  } catch (const velmira::UpdateArchiveError&) {
    accepted = false;
  }
  // Nothing beside the staging folder was made, and the folder beside it is untouched.
  std::size_t beside = 0;
  for (const auto& item : fs::directory_iterator(place.base)) {
    const auto name = item.path().filename();
    if (name != "staging" && name != "outside") std::abort();
    ++beside;
  }
  if (beside != 2) std::abort();
  std::size_t outside = 0;
  for (const auto& item : fs::directory_iterator(place.base / "outside")) {
    if (item.path().filename() != "keep" || !item.is_regular_file() || item.is_symlink()) {
      std::abort();
    }
    ++outside;
  }
  std::string kept;
  std::getline(std::ifstream(place.base / "outside" / "keep"), kept);
  if (outside != 1 || kept != kKept) std::abort();

  const fs::path bundle = staging / kBundle;
  checkTree(staging, accepted ? &bundle : nullptr);
  if (accepted) {
    if (!fs::is_regular_file(fs::symlink_status(bundle / "Contents" / "Info.json"))) std::abort();
    (void)velmira::bundleVersion(bundle);
  }
  fs::remove_all(staging);
  return 0;
}
