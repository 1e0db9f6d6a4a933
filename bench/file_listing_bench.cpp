// The page's "entries" of a folder of 100,000 files, against the floor of any listing: readdir
// and fstatat of the same folder, in the same run. The reply's text is written on a lane, so the
// main thread's share is the records themselves and the size estimate that sends them there;
// freeing them is the lane's work too and is left out of the time.
//
// Beside it, the Base64 encoder (every read and batch read answers Base64) against OpenSSL's
// EVP_EncodeBlock, at the sizes the page reads.
//
// The folder is made under $VELMIRA_BENCH_DIR (default: the temporary folder).
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "bench_support.h"
#include "common/base64.h"
#include "common/json_dump.h"
#include "common/task.h"
#include "store/desktop_files.h"
#include "store/file_handle.h"
#include "testing/store/desktop_files_doubles.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace velmira;

constexpr int kFiles = 100'000;

// One folder of kFiles empty files (and a few folders) for the whole run.
class ListedFolder {
 public:
  ListedFolder() {
    const int folder = ::open(path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    char name[64];
    for (int i = 0; i < kFiles; ++i) {
      // Names as a library's are: a word or two, a number, an extension.
      std::snprintf(name, sizeof name, "chapter notes %06d.md", i);
      const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      if (fd < 0) std::abort();
      ::close(fd);
    }
    for (int i = 0; i < 100; ++i) {
      std::snprintf(name, sizeof name, "part %03d", i);
      ::mkdirat(folder, name, 0755);
    }
    ::close(folder);
  }
  const fs::path& path() const { return folder_.path(); }

 private:
  bench::BenchFolder folder_;
};

const ListedFolder& listedFolder() {
  static const ListedFolder folder;
  return folder;
}

using Store = testing::DesktopFilesDoubles;

void Entries(benchmark::State& state) {
  Store store;
  const json root = store.grant(listedFolder().path());
  const json arguments = json::array({root});
  std::size_t listed = 0;
  for (auto _ : state) {
    json records = store.files.perform("entries", arguments);
    benchmark::DoNotOptimize(jsonDumpEstimate(records, 256 * 1024));
    listed = records.size();
    state.PauseTiming();
    records = json();
    state.ResumeTiming();
  }
  if (listed != kFiles + 100) state.SkipWithError("the listing missed entries");
  state.counters["entries"] = static_cast<double>(listed);
}

void ReaddirAndFstatat(benchmark::State& state) {
  std::size_t listed = 0;
  for (auto _ : state) {
    listed = 0;
    const int folder = ::open(listedFolder().path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* stream = ::fdopendir(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
    while (const dirent* entry = ::readdir(stream)) {
      struct stat status {};
      if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if ((S_ISDIR(status.st_mode) || S_ISREG(status.st_mode)) && entry->d_name[0] != '.') ++listed;
    }
    ::closedir(stream);
    ::close(folder);
    benchmark::DoNotOptimize(listed);
  }
  state.counters["entries"] = static_cast<double>(listed);
}

using bench::content;

void Base64Encode(benchmark::State& state) {
  const std::string bytes = content(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(base64Encode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// OpenSSL's plain encoder, into a string of the same shape (the encoder's answer is a string).
void OpenSslEncodeBlock(benchmark::State& state) {
  const std::string bytes = content(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(Entries)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReaddirAndFstatat)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Base64Encode)->Arg(64 << 10)->Arg(5 << 20);
BENCHMARK(OpenSslEncodeBlock)->Arg(64 << 10)->Arg(5 << 20);

}  // namespace

BENCHMARK_MAIN();
