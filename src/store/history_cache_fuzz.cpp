// The app scheme's history route reads payload files back from the history cache, which lies in
// the user's caches folder where any program of the user can change it. Each input is the
// bytes of a payload file: it is opened under its seal as "manifest-history-open" does, read in
// ranges, then, as the first byte says, left alone, grown, cut short or replaced by another
// file of the same name. (A rewrite of the same length within one tick of the file system's
// clock keeps every field of the seal, so it is not among them.) Properties:
// - a wrong seal opens nothing;
// - while the file keeps its seal, a range inside it gives exactly its bytes and any other range
//   is refused with NotReadableError;
// - once the file was changed, a read is refused or gives the sealed bytes, never other bytes.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_identity.h"
#include "common/base64.h"
#include "common/desktop_error.h"
#include "store/desktop_history.h"
#include "store/file_handle.h"
#include "store/file_identity.h"
#include "store/history_cache.h"
#include "testing/fuzz_require.h"
#include "testing/store/desktop_files_doubles.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kGrant = "00000000-0000-4000-8000-000000000001";
constexpr const char* kBaseId = "5D2C8A50-6E2B-4B71-9C1B-3B1A2F0E9D11";

using velmira::fuzzing::require;

std::string versionOf(const fs::path& file) {
  struct stat status {};
  require(::stat(file.c_str(), &status) == 0, "stat payload");
  return velmira::FileIdentity::of(status).version();
}

void writeBytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  require(out.good(), "write payload");
}

// A granted library whose manifest is large enough to be indexed (a sparse file), with the
// caches folder inside the same temporary folder.
struct World : velmira::testing::DesktopFilesDoubles {
  fs::path root, payloads;
  json manifest;

  World() {
    std::string pattern = (fs::temp_directory_path() / "velmira-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    root = fs::canonical(pattern);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    fs::create_directories(root / "lib");
    const fs::path manifestFile = root / "lib" / velmira::HistoryCacheNames::Manifest;
    writeBytes(manifestFile, "{}");
    fs::resize_file(manifestFile, velmira::kHistoryIndexThreshold);
    defaults.set(
        "VelmiraFileGrants",
        json::object(
            {{kGrant, json::object({
                          {"bookmark", velmira::base64Encode(*bookmarks.create(root / "lib"))},
                          {"kind", "directory"},
                          {"writable", false},
                          {"fileName", "lib"},
                      })}}));
    manifest = velmira::descriptor(kGrant, {std::string(velmira::HistoryCacheNames::Manifest)},
                                   "file", std::string(velmira::HistoryCacheNames::Manifest));
    payloads = velmira::DesktopHistory::cacheDirectory(
        velmira::xdgCacheHome() /
            bundle.identifier().value_or(std::string(velmira::HistoryCacheNames::IsolatedFolder)),
        kGrant);
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }

  json open(const std::string& seal) {
    const json version = files.perform("file-version", json::array({manifest}));
    return files.perform("manifest-history-open", json::array({manifest, version, kBaseId, seal}));
  }
};

World& world() {
  static World instance;
  return instance;
}

// The bytes at [offset, offset + count), or none when the read was refused.
std::optional<std::string> read(const std::string& token, std::int64_t offset, std::int64_t count) {
  try {
    return world().files.historyBytes(token, offset, count);
  } catch (const velmira::DesktopError& e) {
    require(e.name() == "NotReadableError", "a refusal other than NotReadableError");
    return std::nullopt;
  }
}

std::vector<std::pair<std::int64_t, std::int64_t>> ranges(std::int64_t size, std::uint32_t seed) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out = {
      {0, size}, {0, 1}, {size - 1, 1}, {size, 1}, {0, size + 1}, {-1, 1}, {0, 0}, {1, -1}};
  std::mt19937 random(seed);
  for (int i = 0; i < 8; ++i) {
    const std::int64_t offset = static_cast<std::int64_t>(random() % (size + 2)) - 1;
    const std::int64_t count = static_cast<std::int64_t>(random() % (size + 2));
    out.emplace_back(offset, count);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const std::uint8_t change = data[0] % 4;
  const std::string sealed(reinterpret_cast<const char*>(data) + 1, size - 1);
  const fs::path file = w.payloads / kBaseId;
  std::error_code ignored;
  fs::remove(file, ignored);
  writeBytes(file, sealed);
  const std::string seal = versionOf(file);

  require(w.open(seal + "0").is_null(), "a wrong seal opened the payload");
  const json token = w.open(seal);
  require(token.is_string(), "the sealed payload did not open");
  const auto length = static_cast<std::int64_t>(sealed.size());

  std::uint32_t seed = 2166136261u;
  for (const char c : sealed) seed = (seed ^ static_cast<unsigned char>(c)) * 16777619u;
  for (const auto& [offset, count] : ranges(length, seed)) {
    const auto got = read(token, offset, count);
    const bool inside = offset >= 0 && count > 0 && offset + count <= length;
    require(got.has_value() == inside, "a range was refused or served against the file's size");
    if (got)
      require(*got == sealed.substr(offset, count), "a range gave other bytes than the file's");
  }

  if (change == 1) {  // grown
    std::ofstream(file, std::ios::binary | std::ios::app) << "more";
  } else if (change == 2) {  // cut short
    fs::resize_file(file, sealed.size() / 2);
  } else if (change == 3) {  // replaced by another file of that name
    const fs::path replacement = w.payloads / "replacement";
    writeBytes(replacement, "replaced: " + sealed);
    fs::rename(replacement, file);
  }
  if (change != 0) {
    for (const auto& [offset, count] : ranges(length, seed + 1)) {
      const auto got = read(token, offset, count);
      if (got) {
        require(offset >= 0 && count > 0 && offset + count <= length,
                "a changed payload served a range outside the sealed size");
        require(*got == sealed.substr(offset, count), "a changed payload served other bytes");
      }
    }
  }
  w.files.perform("manifest-history-release", json::array({token}));
  return 0;
}
