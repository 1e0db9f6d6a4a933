// Downloads over HTTPS (libcurl), for everything the application fetches from outside: skill
// packages and application updates.
//
// Certificate and host checks are always on and only "https" is spoken, on the first hop and on
// every redirect; no cookies, credentials or caches are kept. Redirects are never followed by
// libcurl: each hop is put to the caller's rule, and a refused hop ends the transfer with the
// redirect response itself. The body goes to an anonymous private temporary file (0600, never
// linked into a folder), bounded by `maximumBytes` both while data arrives (including an
// announced Content-Length) and once it is complete.
//
// Each transfer runs on a thread of its own; its progress and its one result are handed to the
// main queue. Tests reach a loopback server through HttpsClientOptions (a certificate authority
// and a host mapping); the product leaves them empty and has no switch that weakens a check.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/main_queue.h"
#include "common/unique_fd.h"

namespace velmira {

struct HttpsClientOptions {
  // A PEM file of certificate authorities trusted in place of the system's. Tests only.
  std::optional<std::filesystem::path> certificateAuthorities;
  // libcurl connect-to entries ("HOST:PORT:CONNECT-HOST:CONNECT-PORT"): the named host keeps
  // its name for TLS and HTTP but is reached at another address. Tests only.
  std::vector<std::string> connectTo;
  // Where bodies are written; the user's private temporary folder when none.
  std::optional<std::filesystem::path> temporaryFolder;
  // Longest time data may arrive at less than a byte a second before the transfer fails
  // (timedOut), for every transfer; a request's requestTimeout may make it shorter.
  std::chrono::seconds lowSpeedTime{60};
};

struct DownloadRequest {
  std::string url;
  std::uint64_t maximumBytes = 0;
  // Asked for every redirect with the absolute URL it points to; true follows it. Runs on the
  // transfer's thread: it must only read what it captured. None refuses every redirect.
  std::function<bool(const std::string& next)> followRedirect;
  // Longest wait for the connection, and longest stall of the data while it arrives when it is
  // shorter than the client's lowSpeedTime.
  std::chrono::milliseconds requestTimeout{30'000};
  // Longest time for the whole transfer, every hop included.
  std::chrono::milliseconds totalTimeout{120'000};
  // On the main thread: bytes written so far and the announced total (0 when unknown). Calls
  // never queue up behind each other: a slow main thread sees fewer, later figures.
  std::function<void(std::uint64_t written, std::uint64_t expected)> progress;
};

struct DownloadResponse {
  std::string url;  // the URL that answered (after the followed redirects)
  long status = 0;  // its HTTP status
  std::uint64_t size = 0;
  UniqueFd body;  // the body, an anonymous 0600 file positioned at its start
};

enum class DownloadFailure {
  transport,  // connection, TLS, certificate or protocol failure, too many redirects
  timedOut,
  cancelled,
  tooLarge,  // more than maximumBytes written or announced
  file,      // the temporary file could not be made or written
};

// what() is the failure's detail; a transport or time-out failure carries libcurl's own account
// ("SSL certificate problem: self-signed certificate"), which tells an untrusted authority from
// a name the certificate does not cover.
class DownloadError : public std::runtime_error {
 public:
  DownloadError(DownloadFailure failure, const std::string& detail)
      : std::runtime_error(detail), failure_(failure) {}
  DownloadFailure failure() const noexcept { return failure_; }

 private:
  DownloadFailure failure_;
};

using DownloadResult = std::variant<DownloadError, DownloadResponse>;

// One running transfer, as its owner holds it.
class HttpsTransfer {
 public:
  // Any thread. Ends the transfer with DownloadFailure::cancelled unless it has already ended.
  void cancel();
  // Main thread. The result is dropped instead of delivered: for owners that go away first.
  void detach();

  struct State;  // the transfer's side, opaque to owners

 private:
  friend class HttpsClient;
  explicit HttpsTransfer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class HttpsClient {
 public:
  explicit HttpsClient(MainQueue& queue, HttpsClientOptions options = {});
  // Cancels every running transfer and waits for its thread; no result is delivered after.
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Main thread. Starts `request`; `done` runs once on the main thread with the response or the
  // failure, unless the transfer is detached first.
  std::shared_ptr<HttpsTransfer> start(DownloadRequest request,
                                       std::function<void(DownloadResult)> done);

 private:
  struct Worker {
    std::shared_ptr<HttpsTransfer::State> state;
    std::thread thread;
  };
  void reapFinished();

  MainQueue& queue_;
  HttpsClientOptions options_;
  std::vector<Worker> workers_;
};

}  // namespace velmira
