// What the benchmarks share. BenchFolder: a folder of a benchmark's own under $VELMIRA_BENCH_DIR
// (default: the temporary folder), so that a run can be pointed at the storage it measures; removed
// with everything in it.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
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

}  // namespace velmira::bench
