// Round trip of one agent tool call over the socket (connect, request line, peer check,
// heartbeat and deadline timers, main-queue hop, the endpoint's checks, page reply, reply line,
// close) against, in the same run, a bare Unix-socket echo of the same line on one thread.
//
// Usage: agent_socket_bench [--requests N] [--clients 1,4,8] [--rounds R]
// For each client count, C concurrent clients make N calls between them on each server, in R
// rounds that interleave servers and client counts; every call is timed. Prints latency
// percentiles and calls per second for each server and client count, each server's median and
// p99 latency over the echo's, the cost of the main-queue hop on its own, and the machine's load
// average. Every listen queue is the system's largest (the listener's). Targets: agent p99 under
// 1 ms and at least half the echo's calls per second, at every client count.
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agent/desktop_agent.h"
#include "common/agent_wire.h"
#include "common/glib_queue.h"
#include "common/unique_fd.h"

namespace {

using namespace velmira;
using nlohmann::json;
using Micros = std::chrono::duration<double, std::micro>;

class NoInstallation final : public DesktopAgentInstaller {
 public:
  Task<void> prepare(DesktopAgentPaths) override { co_return; }
  void stop() override {}
};

class Bundle final : public BundleInfo {
 public:
  explicit Bundle(std::filesystem::path agentFolder) : agentFolder_(std::move(agentFolder)) {}
  std::filesystem::path folder() const override { return {}; }
  std::optional<std::filesystem::path> resources() const override { return std::nullopt; }
  std::optional<std::string> identifier() const override { return "bench.velmira.agent"; }
  std::optional<std::string> string(const std::string& key) const override {
    if (key == "VelmiraAgentDirectory") return agentFolder_.string();
    return std::nullopt;
  }

 private:
  std::filesystem::path agentFolder_;
};

// The bare comparison: one thread accepts, reads up to the newline, sends the line back, closes.
// Its listen queue is the listener's, so that the two differ in serving, not in queueing.
class EchoServer {
 public:
  explicit EchoServer(const std::string& path) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const auto address = DesktopAgentWire::address(path, &length);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(fd_.get(), DesktopAgentListener::backlog) != 0) {
      std::perror("echo listen");
      std::exit(1);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stopping_ = true;
    // Wake the blocking accept with one last connection.
    UniqueFd poke(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    socklen_t length = 0;
    const auto address = DesktopAgentWire::address(path_, &length);
    (void)::connect(poke.get(), reinterpret_cast<const sockaddr*>(&address), length);
    thread_.join();
    ::unlink(path_.c_str());
  }

 private:
  void serve() {
    std::vector<char> buffer(DesktopAgentWire::receiveChunk);
    while (!stopping_) {
      UniqueFd connection(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection || stopping_) continue;
      std::string line;
      for (;;) {
        const ssize_t n = ::recv(connection.get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) break;
        line.append(buffer.data(), static_cast<std::size_t>(n));
        if (line.back() == '\n') break;
      }
      (void)::send(connection.get(), line.data(), line.size(), MSG_NOSIGNAL);
    }
  }

  std::string path_;
  UniqueFd fd_;
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

// One server's figures at one client count over every round: every call's latency, and calls
// per second per round.
struct Figures {
  std::vector<double> latencies;  // microseconds
  std::vector<double> perSecond;  // one per round

  void finish() { std::sort(latencies.begin(), latencies.end()); }
  double percentile(double p) const {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(p * static_cast<double>(latencies.size())))];
  }
  static double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }
};

// One round for one server: `requests` calls shared by `clients` concurrent clients, each call
// timed, and the whole timed together.
void measureRound(Figures& figures, const std::function<void()>& call, int requests, int clients) {
  std::atomic<int> left = requests;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      ::pthread_setname_np(::pthread_self(), "bench-client");
      auto& mine = latencies[static_cast<std::size_t>(c)];
      while (left.fetch_sub(1) > 0) {
        const auto begin = std::chrono::steady_clock::now();
        call();
        mine.push_back(Micros(std::chrono::steady_clock::now() - begin).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  figures.perSecond.push_back(requests / seconds);
  for (auto& mine : latencies)
    figures.latencies.insert(figures.latencies.end(), mine.begin(), mine.end());
}

// The main-queue hop alone: a job posted from another thread, timed until it starts on the main
// thread; the poster waits for each before the next, as a call's hop does.
void measureHop(GLibQueue& queue, std::vector<double>& hops, int count) {
  for (int i = 0; i < count; ++i) {
    std::atomic<bool> ran = false;
    const auto posted = std::chrono::steady_clock::now();
    queue.post([&] {
      hops.push_back(Micros(std::chrono::steady_clock::now() - posted).count());
      ran.store(true, std::memory_order_release);
    });
    while (!ran.load(std::memory_order_acquire)) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  }
}

void print(const char* name, const Figures& f) {
  std::printf("  %-22s p50 %7.1f us  p90 %7.1f us  p99 %7.1f us  max %8.1f us  %7.0f calls/s\n",
              name, f.percentile(0.50), f.percentile(0.90), f.percentile(0.99), f.latencies.back(),
              Figures::median(f.perSecond));
}

double loadAverage() {
  double load = -1;
  if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(file, "%lf", &load) != 1) load = -1;
    std::fclose(file);
  }
  return load;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  int requests = 2000;
  std::vector<int> clientCounts = {1, 4, 8};
  int rounds = 10;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--requests") == 0) requests = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--clients") == 0) {
      clientCounts.clear();
      for (const char* p = argv[i + 1]; *p != '\0';) {
        char* end = nullptr;
        const long count = std::strtol(p, &end, 10);
        if (end == p) break;
        if (count > 0) clientCounts.push_back(static_cast<int>(count));
        p = *end == ',' ? end + 1 : end;
      }
      if (clientCounts.empty()) clientCounts = {1};
    }
  }

  char pattern[] = "/tmp/velmira-agent-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path folder = pattern;

  GLibQueue queue;
  Bundle bundle(folder / "Agent");
  DesktopAgent agent(queue, bundle, std::filesystem::path(), false,
                     std::make_shared<NoInstallation>(),
                     DesktopAgentOptions{.socketFolder = folder / "sockets"});
  agent.execute = [](std::string, json, std::string, std::string) -> Task<json> {
    co_return json{{"ok", true},
                   {"result", {{"state", "done"}, {"items", json::array({1, 2, 3})}}}};
  };
  std::string connection;
  queue.post([&] {
    spawn<std::string>(agent.connect("library", "binding"),
                       [&](std::variant<std::exception_ptr, std::string> outcome) {
                         if (outcome.index() == 1) connection = std::get<1>(outcome);
                         queue.quit();
                       });
  });
  queue.run();
  if (connection.empty()) {
    std::fprintf(stderr, "connect failed\n");
    return 1;
  }

  const json request = {{"name", "tavik_provide"},
                        {"arguments",
                         {{"connectionId", connection},
                          {"projectId", "host-project"},
                          {"query", std::string(200, 'q')}}}};
  const std::string echoPath = (folder / "echo.sock").string();
  int status = 0;
  std::thread driver([&] {
    ::pthread_setname_np(::pthread_self(), "bench-driver");
    EchoServer echo(echoPath);
    // The socket layer alone: replies on the event thread that read the request, no hop.
    const std::string listenerPath = (folder / "listener.sock").string();
    DesktopAgentListener listener(listenerPath, DesktopAgentListener::defaultHeartbeatInterval,
                                  DesktopAgentListener::defaultResponseDeadline,
                                  [](json, DesktopAgentListener::Completion done) {
                                    done({{"ok", true}});
                                  });
    // The socket layer and the main-queue hop, without the endpoint's checks and coroutine.
    const std::string hopPath = (folder / "hop.sock").string();
    DesktopAgentListener hopListener(
        hopPath, DesktopAgentListener::defaultHeartbeatInterval,
        DesktopAgentListener::defaultResponseDeadline,
        [&queue](json, DesktopAgentListener::Completion done) {
          queue.post([done = std::move(done)] { done({{"ok", true}}); });
        });
    constexpr int kServers = 4;
    const char* names[kServers] = {"bare echo", "listener, no hop", "listener + main hop",
                                   "agent tool call"};
    const std::function<void()> calls[kServers] = {
        [&] { DesktopAgentWire::request(request, echoPath); },
        [&] { DesktopAgentWire::request(request, listenerPath); },
        [&] { DesktopAgentWire::request(request, hopPath); },
        [&] {
          const json reply = DesktopAgentWire::request(request, agent.socketPath());
          if (reply.value("ok", false) != true) std::abort();
        }};
    for (const auto& call : calls) {
      for (int i = 0; i < 500; ++i) call();  // warm up
    }
    const double loadBefore = loadAverage();
    // Rounds interleave every server and client count, so that a change in the machine's load
    // (it is shared) falls on all of them alike; each ratio compares one round's figures.
    const std::size_t counts = clientCounts.size();
    std::vector<std::array<Figures, kServers>> figures(counts);
    std::vector<std::vector<double>> ratios(counts);
    std::vector<double> hops;
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t c = 0; c < counts; ++c) {
        for (int s = 0; s < kServers; ++s) {
          measureRound(figures[c][static_cast<std::size_t>(s)], calls[s], requests,
                       clientCounts[c]);
        }
        ratios[c].push_back(figures[c][3].perSecond.back() / figures[c][0].perSecond.back());
      }
      measureHop(queue, hops, 1000);
    }
    const double loadAfter = loadAverage();
    std::sort(hops.begin(), hops.end());
    std::printf(
        "%d interleaved rounds of %d calls per server and client count; load average (1 min) "
        "%.2f before, %.2f after\n",
        rounds, requests, loadBefore, loadAfter);
    bool met = true;
    for (std::size_t c = 0; c < counts; ++c) {
      std::printf("%d client%s (latency over all rounds, calls/s median of rounds):\n",
                  clientCounts[c], clientCounts[c] == 1 ? "" : "s");
      for (int s = 0; s < kServers; ++s) {
        figures[c][static_cast<std::size_t>(s)].finish();
        print(names[s], figures[c][static_cast<std::size_t>(s)]);
      }
      const double p99 = figures[c][3].percentile(0.99);
      const double ratio = Figures::median(ratios[c]);
      std::printf(
          "  agent p99 %.1f us (target < 1000 us); throughput %.2f of the echo, median of rounds "
          "(target >= 0.5)\n",
          p99, ratio);
      for (double p : {0.50, 0.99}) {
        const double bare = figures[c][0].percentile(p);
        std::printf(
            "  p%.0f latency over the echo's: listener %.2f, listener + hop %.2f, agent %.2f\n",
            p * 100, figures[c][1].percentile(p) / bare, figures[c][2].percentile(p) / bare,
            figures[c][3].percentile(p) / bare);
      }
      met = met && p99 < 1000 && ratio >= 0.5;
    }
    std::printf(
        "main-queue hop alone (post to job start, %zu hops): p50 %.1f us  p90 %.1f us  "
        "p99 %.1f us\n",
        hops.size(), hops[hops.size() / 2], hops[hops.size() * 9 / 10],
        hops[hops.size() * 99 / 100]);
    status = met ? 0 : 2;
    queue.post([&] { queue.quit(); });
  });
  queue.run();
  driver.join();
  agent.stop();
  std::filesystem::remove_all(folder);
  return status;
}
