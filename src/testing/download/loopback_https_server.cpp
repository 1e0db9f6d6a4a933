/*
 * A TLS server runs on a loopback port, on its own thread. The constructor makes certificates for
 * the host names, loads them, listens and starts the thread. serve() polls the listener and a stop
 * pipe and answers one connection at a time. For each one, answer() reads the request head,
 * records it under mutex_, asks the handler for a reply and writes it, possibly cut short. pause()
 * stops the thread, and resume() starts it again. clientOptions() gives a client the authority
 * file and connect-to entries that send each host's port 443 here.
 */
#include "testing/download/loopback_https_server.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <stdexcept>

#include "testing/listening_socket.h"
#include "testing/test_certificates.h"

namespace velmira::testing {

namespace {

struct Freer {
  void operator()(SSL* p) const { SSL_free(p); }
};

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

bool writeAll(SSL* ssl, const char* data, size_t length) {
  while (length > 0) {
    // SSL_write takes an int length, so each write is capped at 1 MiB; partial writes loop, and
    // any error or closed connection gives false.
    const int n = SSL_write(ssl, data, static_cast<int>(std::min<size_t>(length, 1 << 20)));
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The streamed body of a zipLikeBytes reply: byte i of the whole body.
void fillPattern(char* out, std::uint64_t offset, size_t length) {
  static constexpr char kSignature[] = {'P', 'K', 3, 4};
  for (size_t i = 0; i < length; ++i) {
    const std::uint64_t at = offset + i;
    // The pattern depends only on the absolute offset, so chunks can be filled one at a time; for
    // example, offset 27 gives 'a' + 27 % 23 = 'e'.
    out[i] = at < 4 ? kSignature[at] : static_cast<char>('a' + at % 23);
  }
}

}  // namespace

LoopbackHttpsServer::LoopbackHttpsServer(std::vector<std::string> hostNames, Handler handler)
    : hostNames_(std::move(hostNames)), handler_(std::move(handler)) {
  // TLS writes to a client that went away must fail, not end the test program.
  std::signal(SIGPIPE, SIG_IGN);
  // The certificates live in folder_, which clientOptions also hands out as the client's temporary
  // folder.
  const TestCertificates certificates = makeTestCertificates(folder_.path(), hostNames_);
  caFile_ = certificates.authority;
  context_ = SSL_CTX_new(TLS_server_method());
  require(context_ != nullptr, "context");
  require(SSL_CTX_use_certificate_file(context_, certificates.certificate.c_str(),
                                       SSL_FILETYPE_PEM) == 1,
          "certificate");
  require(SSL_CTX_use_PrivateKey_file(context_, certificates.key.c_str(), SSL_FILETYPE_PEM) == 1,
          "private key");

  listener_ = listenLoopback();
  require(static_cast<bool>(listener_), "listen");
  port_ = boundPort(listener_.get());
  require(port_ != 0, "port");

  int pipeFds[2];
  require(::pipe2(pipeFds, O_CLOEXEC) == 0, "pipe");
  stopRead_.reset(pipeFds[0]);
  stopWrite_.reset(pipeFds[1]);
  // The thread starts last, after the context, listener and pipe it reads are ready.
  thread_ = std::thread([this] { serve(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  // The thread is stopped before the context is freed, since answer() builds its connections from
  // context_.
  pause();
  SSL_CTX_free(context_);
}

void LoopbackHttpsServer::pause() {
  if (!thread_.joinable()) return;
  char byte = 0;
  (void)!::write(stopWrite_.get(), &byte, 1);
  thread_.join();
  (void)!::read(stopRead_.get(), &byte, 1);
}

void LoopbackHttpsServer::resume() {
  if (!thread_.joinable()) thread_ = std::thread([this] { serve(); });
}

std::string LoopbackHttpsServer::connectTo(const std::string& host) const {
  return host + ":443:127.0.0.1:" + std::to_string(port_);
}

HttpsClientOptions LoopbackHttpsServer::clientOptions() const {
  HttpsClientOptions options;
  options.certificateAuthorities = caFile_;
  for (const auto& host : hostNames_) options.connectTo.push_back(connectTo(host));
  options.temporaryFolder = folder_.path();
  return options;
}

std::vector<HttpsRequestSeen> LoopbackHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpsServer::setHandler(Handler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void LoopbackHttpsServer::serve() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    // A stop is honoured before accepting, even when a connection is also waiting.
    if (fds[1].revents) return;
    UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Connections are served one after another on this thread, so a stalled reply holds back the
    // next until it ends.
    if (client) answer(client.get());
  }
}

void LoopbackHttpsServer::answer(int client) {
  std::unique_ptr<SSL, Freer> ssl(SSL_new(context_));
  SSL_set_fd(ssl.get(), client);
  if (SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  std::string head;
  char buffer[4096];
  // Reading stops at the blank line or once 64 KiB has arrived, and what came is parsed either
  // way.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  HttpsRequestSeen seen;
  const auto lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const auto space1 = line.find(' ');
  const auto space2 = line.find(' ', space1 + 1);
  seen.method = line.substr(0, space1);
  // For example, "GET /a HTTP/1.1" gives method "GET" and target "/a".
  seen.target = line.substr(space1 + 1, space2 - space1 - 1);
  for (size_t at = lineEnd + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    const std::string header = head.substr(at, end - at);
    if (header.empty()) break;
    // The header name is matched without regard to case; the value starts after any spaces.
    if (header.size() > 5 && strncasecmp(header.c_str(), "host:", 5) == 0) {
      seen.host = header.substr(header.find_first_not_of(' ', 5));
    }
    at = end + 2;
  }
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
    // The handler is copied under the lock and called outside it, so a test may call setHandler
    // while a reply is being made.
    handler = handler_;
  }
  const HttpsReply reply = handler(seen);

  const std::uint64_t size = reply.zipLikeBytes ? *reply.zipLikeBytes : reply.body.size();
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Test\r\n";
  // A close-delimited reply has no Content-Length. announcedLength lets a reply claim a length
  // other than the bytes it sends.
  if (!reply.closeDelimited) {
    out += "Content-Length: " + std::to_string(reply.announcedLength.value_or(size)) + "\r\n";
  }
  out += "Connection: close\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += "\r\n";
  if (!writeAll(ssl.get(), out.data(), out.size())) return;

  // Any ending other than complete sends only half the body; for example, 1001 bytes become 500.
  const std::uint64_t toSend = reply.end == HttpsReply::End::complete ? size : size / 2;
  if (reply.zipLikeBytes) {
    std::vector<char> chunk(256 * 1024);
    for (std::uint64_t sent = 0; sent < toSend;) {
      const size_t n = static_cast<size_t>(std::min<std::uint64_t>(chunk.size(), toSend - sent));
      fillPattern(chunk.data(), sent, n);
      if (!writeAll(ssl.get(), chunk.data(), n)) return;
      sent += n;
    }
  } else if (!writeAll(ssl.get(), reply.body.data(), static_cast<size_t>(toSend))) {
    return;
  }

  switch (reply.end) {
    case HttpsReply::End::complete:
      SSL_shutdown(ssl.get());
      break;
    case HttpsReply::End::reset: {
      // Linger on with a zero timeout makes the later close of the client socket a connection
      // reset instead of an orderly close.
      linger hard{1, 0};
      ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      break;
    }
    case HttpsReply::End::stall: {
      // Until the client hangs up (or the server stops).
      for (;;) {
        // The stall reads and discards until the client hangs up or a stop arrives. The stop byte
        // is left in the pipe, so serve() sees it next and returns.
        pollfd fds[2] = {{client, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents) break;
        if (::recv(client, buffer, sizeof buffer, 0) <= 0) break;
      }
      break;
    }
  }
}

}  // namespace velmira::testing
