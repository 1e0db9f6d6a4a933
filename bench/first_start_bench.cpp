// How long a first start of the application takes to its page loaded (from the start of the
// process to the page's load event), against a process that does no more than load the same page
// in a bare WebKitGTK view, measured in the same run and alternated round by round so that both
// see the same machine. The page reports its load event to a socket of this program.
//
// Runs the built bundle on its own Xvfb, with private user folders and no session bus.
// Usage: first_start_bench [rounds]
//   VELMIRA_BUILD_DIR names the build tree (its Velmira.app; default: the one it was built in).
// Ends 2 when it ran but the application's median was above the bare view's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "common/app_identity.h"
#include "testing/platform/linux/xvfb_test_display.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kBareWebView = "--bare-web-view";
// A start slower than this is counted apart: the median hides such outliers.
constexpr double kSlowMs = 1500;

int bareWebView(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(&argc, &argv)) return 1;
  // As the application's window is at its first start: made, never shown.
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[2]);
  gtk_main();  // ended by the benchmark's signal
  return 0;
}

// Starts `argv` in a process group of its own, with its output discarded.
pid_t start(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

// Ends the process and whatever it started (its web processes).
void stop(pid_t pid) {
  ::kill(-pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 500 && ::waitpid(pid, &status, WNOHANG) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-pid, SIGKILL);
  ::waitpid(pid, &status, WNOHANG);
}

// The socket the page reports to; answers each report with an empty reply.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback socket");
    port_ = ntohs(address.sin_port);
  }
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

  // Waits for the page's report; the time it came, or none within the limit.
  std::optional<Clock::time_point> awaitReport(std::chrono::seconds limit) {
    pollfd waiting{fd_, POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(limit.count() * 1000)) != 1) return std::nullopt;
    const auto at = Clock::now();
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return std::nullopt;
    char request[4096];
    (void)::read(client, request, sizeof request);
    const char reply[] =
        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
    (void)::write(client, reply, sizeof reply - 1);
    ::close(client);
    return at;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct Figures {
  std::vector<double> ms;
  double median() const {
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    return sorted[sorted.size() / 2];
  }
  double worst() const { return *std::max_element(ms.begin(), ms.end()); }
  long slow() const {
    return std::count_if(ms.begin(), ms.end(), [](double m) { return m > kSlowMs; });
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == kBareWebView) return bareWebView(argc, argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const char* build = std::getenv("VELMIRA_BUILD_DIR");
  if (!build) {
    std::fprintf(stderr, "VELMIRA_BUILD_DIR is not set\n");
    return 2;
  }
  const std::string self = fs::read_symlink("/proc/self/exe").string();

  velmira::testing::XvfbDisplay display;
  velmira::testing::TempDir temp;
  Listener listener;
  // The same page for both: it reports its load event, and nothing else.
  const std::string page =
      "<!doctype html><meta charset=\"utf-8\"><title>first start</title><script>"
      "addEventListener('load', () => fetch('http://127.0.0.1:" +
      std::to_string(listener.port()) +
      "/loaded', {method: 'POST', mode: 'no-cors', body: 'loaded'}).catch(() => {}));"
      "</script>\n";
  // A copy of the bundle under an identifier of its own, with that page as its start page: its
  // lock and reopen socket are then apart from those of a running Velmira and of tests.
  const fs::path bundle = temp / "Velmira.app";
  const std::string identifier = "app.velmira.desktop.bench-" + std::to_string(::getpid());
  if (!velmira::bench::copyBundleAs(build, bundle, identifier)) return 1;
  std::ofstream(bundle / "Contents/Resources/Web/index.html", std::ios::trunc) << page;
  const fs::path barePage = temp / "page.html";
  std::ofstream(barePage) << page;
  const std::string velmira = (bundle / "Contents/MacOS/Velmira").string();
  const fs::path lock = velmira::userTemporaryFolder() / (identifier + ".lock");

  // Both kinds of process see the same environment.
  velmira::bench::usePrivateUserFolders(temp.path());

  // Milliseconds from the start to the page's report; negative when none came.
  const auto timed = [&](const std::vector<std::string>& arguments) {
    const auto begin = Clock::now();
    const pid_t pid = start(arguments);
    if (pid < 0) return -1.0;
    const auto reported = listener.awaitReport(std::chrono::seconds(60));
    stop(pid);
    fs::remove(lock);
    if (!reported) return -1.0;
    return std::chrono::duration<double, std::milli>(*reported - begin).count();
  };

  Figures bare, first;
  for (int round = 0; round < rounds; ++round) {
    const double b = timed({self, kBareWebView, "file://" + barePage.string()});
    const double f = timed({velmira});
    if (b < 0 || f < 0) {
      std::fprintf(stderr, "round %d: %s reported no load\n", round,
                   b < 0 ? "the bare view" : "the application");
      return 1;
    }
    bare.ms.push_back(b);
    first.ms.push_back(f);
  }

  std::printf("rounds %d (median, worst, starts over %.0f ms)\n", rounds, kSlowMs);
  std::printf("bare WebKitGTK view  %8.1f ms %8.1f ms %3ld\n", bare.median(), bare.worst(),
              bare.slow());
  std::printf("first start          %8.1f ms %8.1f ms %3ld\n", first.median(), first.worst(),
              first.slow());
  std::printf("ratio                %8.3f\n", first.median() / bare.median());
  return first.median() <= bare.median() ? 0 : 2;
}
