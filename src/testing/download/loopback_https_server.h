// An HTTPS server on 127.0.0.1 for tests and benchmarks of the download layer and its users.
//
// It makes its own certificate authority and a server certificate for the host names it is
// given (testing/test_certificates.h), so a client that trusts caFile() and maps those names to
// port() (connectTo()) speaks real, fully checked TLS to it. One connection is served at a time, on
// a thread of its own; every answer closes its connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/unique_fd.h"
#include "download/https_client.h"
#include "testing/temp_dir.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace velmira::testing {

struct HttpsReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When set, the body is this many bytes instead: the ZIP local-header signature, then a
  // repeating pattern, streamed without being held in memory.
  std::optional<std::uint64_t> zipLikeBytes;
  // Content-Length to announce in place of the body's real size; none announces the size.
  std::optional<std::uint64_t> announcedLength;
  // No Content-Length at all: the body ends where the connection does.
  bool closeDelimited = false;
  enum class End {
    complete,  // the whole body, then a clean TLS close
    reset,     // half the body, then a TCP reset
    stall,     // half the body, then silence until the client goes away
  } end = End::complete;
};

struct HttpsRequestSeen {
  std::string method, target, host;
};

class LoopbackHttpsServer {
 public:
  using Handler = std::function<HttpsReply(const HttpsRequestSeen&)>;

  // `hostNames` go into the server certificate (127.0.0.1 is always there).
  LoopbackHttpsServer(std::vector<std::string> hostNames, Handler handler);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  int port() const { return port_; }
  const std::filesystem::path& caFile() const { return caFile_; }
  // The libcurl connect-to entry that sends `host`:443 here.
  std::string connectTo(const std::string& host) const;
  // Client options that trust this server and map every one of its host names to it, and
  // write the bodies into the server's own folder, not the user's home.
  HttpsClientOptions clientOptions() const;
  std::vector<HttpsRequestSeen> requests() const;
  // Replaces the handler (between requests).
  void setHandler(Handler handler);
  // Stops serving and ends the server's thread; the port stays open and connections wait.
  // For a test that forks (testing::runAsUser), which needs a process of one thread: the child
  // calls resume() to serve from its own copy.
  void pause();
  void resume();

 private:
  void serve();
  void answer(int client);

  TempDir folder_;
  std::vector<std::string> hostNames_;
  std::filesystem::path caFile_;
  SSL_CTX* context_ = nullptr;
  UniqueFd listener_;
  UniqueFd stopRead_, stopWrite_;
  int port_ = 0;
  mutable std::mutex mutex_;
  Handler handler_;
  std::vector<HttpsRequestSeen> requests_;
  std::thread thread_;
};

}  // namespace velmira::testing
