// What the benchmarks share. BenchFolder: a folder of a benchmark's own under $VELMIRA_BENCH_DIR
// (default: the temporary folder), so that a run can be pointed at the storage it measures; removed
// with everything in it.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace velmira::bench {

class BenchFolder {
 public:
  BenchFolder() {
    const char* base = std::getenv("VELMIRA_BENCH_DIR");
    std::string pattern =
        (std::filesystem::path(base ? base : std::filesystem::temp_directory_path()) /
         "velmira-bench-XXXXXX")
            .string();
    if (!::mkdtemp(pattern.data())) std::abort();
    path_ = pattern;
  }
  ~BenchFolder() { std::filesystem::remove_all(path_); }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `size` bytes that no compressor or cache can make light of, the same at every run.
inline std::string content(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : bytes) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

// Copies the built bundle of `build` to `bundle` under `identifier`, so that its lock and reopen
// socket are apart from those of a running Velmira and of tests side by side; false (and a line
// on standard error) when the copy has no readable Info.json.
inline bool copyBundleAs(const std::filesystem::path& build, const std::filesystem::path& bundle,
                         const std::string& identifier) {
  namespace fs = std::filesystem;
  fs::copy(build / "Velmira.app", bundle,
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  const fs::path infoFile = bundle / "Contents/Info.json";
  std::ifstream in(infoFile, std::ios::binary);
  auto info = nlohmann::json::parse(in, nullptr, false);
  if (!info.is_object()) {
    std::fprintf(stderr, "the bundle has no readable Info.json\n");
    return false;
  }
  info["CFBundleIdentifier"] = identifier;
  std::ofstream(infoFile, std::ios::binary | std::ios::trunc) << info.dump();
  return true;
}

// Points HOME and the XDG folders at new folders below `temp`, and the session bus and the
// accessibility bus nowhere, for the started processes and this one alike.
inline void usePrivateUserFolders(const std::filesystem::path& temp) {
  namespace fs = std::filesystem;
  for (const char* folder : {"home", "runtime", "config", "data", "cache"})
    fs::create_directory(temp / folder);
  fs::permissions(temp / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  ::setenv("HOME", (temp / "home").c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (temp / "runtime").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (temp / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (temp / "cache").c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
}

}  // namespace velmira::bench
