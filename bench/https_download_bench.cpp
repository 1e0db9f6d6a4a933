// 64 MiB over loopback HTTPS: the download layer (private temporary file, byte bound, redirect
// rule, results on the main queue) against a plain libcurl download into a file, in the same
// run, against the same server, in alternating rounds so that the machine's load falls on both.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

#include "common/glib_queue.h"
#include "download/https_client.h"
#include "testing/download/loopback_https_server.h"
#include "testing/temp_dir.h"

namespace {

using velmira::testing::HttpsReply;
using velmira::testing::HttpsRequestSeen;
using velmira::testing::LoopbackHttpsServer;

constexpr std::uint64_t kBytes = 64ull * 1024 * 1024;
constexpr const char* kHost = "downloads.example.test";

LoopbackHttpsServer& server() {
  static LoopbackHttpsServer instance(
      {kHost}, [](const HttpsRequestSeen&) { return HttpsReply{.zipLikeBytes = kBytes}; });
  return instance;
}

void BM_DownloadLayer(benchmark::State& state) {
  velmira::GLibQueue queue;
  velmira::testing::TempDir folder;
  auto options = server().clientOptions();
  options.temporaryFolder = folder.path();
  velmira::HttpsClient client(queue, options);
  for (auto _ : state) {
    velmira::DownloadRequest request;
    request.url = std::string("https://") + kHost + "/archive.zip";
    request.maximumBytes = kBytes;
    std::optional<velmira::DownloadResult> result;
    client.start(std::move(request), [&](velmira::DownloadResult r) { result = std::move(r); });
    while (!result) queue.iterate(true);
    auto* response = std::get_if<velmira::DownloadResponse>(&*result);
    if (!response || response->size != kBytes) state.SkipWithError("download failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

size_t writeToFile(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file));
}

void BM_PlainLibcurl(benchmark::State& state) {
  velmira::testing::TempDir folder;
  const auto options = server().clientOptions();
  curl_slist* connectTo = curl_slist_append(nullptr, options.connectTo.at(0).c_str());
  for (auto _ : state) {
    FILE* file = std::fopen((folder / "body").c_str(), "wb");
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, (std::string("https://") + kHost + "/archive.zip").c_str());
    curl_easy_setopt(curl, CURLOPT_CAINFO, options.certificateAuthorities->c_str());
    curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connectTo);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeToFile);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    const CURLcode code = curl_easy_perform(curl);
    curl_easy_cleanup(curl);
    std::fclose(file);
    if (code != CURLE_OK) state.SkipWithError(curl_easy_strerror(code));
  }
  curl_slist_free_all(connectTo);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBytes));
}

}  // namespace

// Alternating rounds: each round runs both, so a burst of load elsewhere falls on both alike.
int main(int argc, char** argv) {
  constexpr int kRounds = 5;
  for (int round = 1; round <= kRounds; ++round) {
    const std::string suffix = "/round:" + std::to_string(round);
    benchmark::RegisterBenchmark(("plain_libcurl_to_file" + suffix).c_str(), BM_PlainLibcurl)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("download_layer" + suffix).c_str(), BM_DownloadLayer)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(2)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
