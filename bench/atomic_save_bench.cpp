// A save of 4 KiB, 1 MiB and 64 MiB through the page's chunk operations (Base64 chunks of
// 1 MiB, as the page sends them, then the commit with its flush), against the same bytes
// written to a temporary, flushed and renamed in a plain loop, in the same run.
//
// Saves go to a fresh folder under $VELMIRA_BENCH_DIR (default: the temporary folder), so the
// file system under test can be chosen.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bench_support.h"
#include "common/base64.h"
#include "common/manual_queue.h"
#include "common/task.h"
#include "store/desktop_files.h"
#include "store/linux_bookmarks.h"
#include "testing/platform/fakes.h"
#include "testing/store/desktop_files_doubles.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace velmira;

constexpr std::size_t kChunk = 1 << 20;  // 1,398,104 Base64 characters, under the page's cap

using bench::BenchFolder;

using bench::content;

void writeFile(const fs::path& file, std::string_view bytes) {
  FILE* f = std::fopen(file.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

struct Store : testing::DesktopFilesDoubles {
  // Runs a task to its end, its background work included; false when it failed.
  bool run(Task<json> task) {
    std::optional<std::variant<std::exception_ptr, json>> outcome;
    spawn<json>(std::move(task),
                [&outcome](std::variant<std::exception_ptr, json> r) { outcome = std::move(r); });
    while (!outcome) queue.runBackground();
    return outcome->index() == 1;
  }
};

// `operation` is "write-chunk" (Base64, what the page sends for bytes) or "write-text-chunk".
void chunkedSave(benchmark::State& state, const std::string& operation) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string bytes = content(size);
  const bool base64 = operation == "write-chunk";
  std::vector<std::string> chunks;  // encoding is the page's work, not the save's
  for (std::size_t at = 0; at < size; at += kChunk) {
    const std::string chunk = bytes.substr(at, kChunk);
    chunks.push_back(base64 ? base64Encode(chunk) : chunk);
  }
  BenchFolder folder;
  writeFile(folder.path() / "doc", "old");
  Store store;
  const json root = store.grant(folder.path());
  const json handle = descriptor(root["grant"], {"doc"}, "file", "doc");

  for (auto _ : state) {
    const std::string token = store.files.perform("begin-write", json::array({handle}));
    // The bridge hands each request over as a parsed value; building it is not the save's work.
    state.PauseTiming();
    std::vector<json> requests;
    for (const auto& chunk : chunks) requests.push_back(json::array({token, chunk}));
    state.ResumeTiming();
    for (const auto& request : requests) store.files.perform(operation, request);
    if (!store.run(store.files.finishWrite(json::array({token, true}))))
      state.SkipWithError("the save failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ChunkedSave(benchmark::State& state) { chunkedSave(state, "write-chunk"); }
void TextChunkedSave(benchmark::State& state) { chunkedSave(state, "write-text-chunk"); }

void PlainLoop(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::string bytes = content(size);
  BenchFolder folder;
  writeFile(folder.path() / "doc", "old");
  UniqueFd directory(::open(folder.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (auto _ : state) {
    const int fd = ::openat(directory.get(), ".tmp", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    for (std::size_t at = 0; at < size; at += kChunk)
      if (::write(fd, bytes.data() + at, std::min(kChunk, size - at)) < 0)
        state.SkipWithError("write");
    if (::fsync(fd) != 0) state.SkipWithError("fsync");
    ::close(fd);
    if (::renameat(directory.get(), ".tmp", directory.get(), "doc") != 0)
      state.SkipWithError("rename");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

#define SIZES \
  Arg(4 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(ChunkedSave)->SIZES;
BENCHMARK(TextChunkedSave)->SIZES;
BENCHMARK(PlainLoop)->SIZES;

}  // namespace

BENCHMARK_MAIN();
