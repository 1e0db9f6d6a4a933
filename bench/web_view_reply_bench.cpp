// How long a large bridge reply holds the main thread, in the real WebKitGTK view: a page asks
// for a reply of 8 to 256 MiB (90 % one text, 10 % small records), and the reply goes back
// once with the view writing every reply on the main thread (no queue) and once with the
// application's GLib queue, whose lane writes large ones.
//
// Figures per reply, in ms:
//   call   the time inside the reply callback (what the message handler is held for);
//   job    the longest job the view ran from the main queue meanwhile (with the lane: handing
//          the written reply to WebKit, and letting go of it): with the call, the main thread's
//          own share of the reply;
//   hold   the longest the main loop went without reaching its idle callback between the page's
//          request and its receipt of the reply: the longest single stretch nothing else could
//          run;
//   floor  the same, in the same run and over a window as long, while the page parses the same
//          text that it already holds (no reply crosses the bridge): what the machine and the web
//          process's own work cost the main loop. A large reply keeps the web process busy for
//          seconds, and the longest gap of a longer window is longer on a shared machine.
// At the end, for the lane: at the largest size over the smallest, the call, the job and the
// hold (target <= 2), and each hold over its floor.
//
// Runs on its own Xvfb. Usage: web_view_reply_bench [repetitions] [MiB ...]
//   VELMIRA_BUILD_DIR names the build tree (for the bundle's web-process extension).
#include <gtk/gtk.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/glib_queue.h"
#include "platform/linux/webkit_view.h"
#include "testing/forwarding_queue.h"
#include "testing/platform/linux/xvfb_test_display.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace velmira;
using Clock = std::chrono::steady_clock;

constexpr char kPage[] =
    "<!doctype html><script>"
    "const bridge = window.webkit.messageHandlers.velmira;"
    "window.ask = () => bridge.postMessage({op: 'large'}).then(async v => {"
    "  await bridge.postMessage({op: 'received', length: v.text.length});"
    "  window.kept = JSON.stringify(v);"
    "  bridge.postMessage({op: 'kept'});"
    "});"
    "window.parseKept = () => {"
    "  const v = JSON.parse(window.kept);"
    "  window.kept = null;"
    "  bridge.postMessage({op: 'received', length: v.text.length});"
    "};"
    "bridge.postMessage({op: 'ready'});"
    "</script>";

// A reply shaped like a manifest's: one long text with some escapes and non-ASCII, and small
// records for the rest.
json largeReply(std::size_t bytes) {
  std::string text;
  const std::size_t textBytes = bytes / 10 * 9;
  text.reserve(textBytes + 64);
  while (text.size() < textBytes)
    text += "A line of history text, \"quoted\", with \xE6\x98\xBE\xE7\xA4\xBA in it.\n";
  json records = json::array();
  for (std::size_t used = 0; used < bytes - textBytes; used += 48)
    records.push_back({{"id", used}, {"name", "record"}, {"kind", "file"}});
  return {{"text", std::move(text)}, {"records", std::move(records)}};
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class Bench : public SchemeHandler, public ScriptMessageHandler, public WebViewDelegate {
 public:
  std::optional<SchemeResponse> start(const SchemeRequest& request) override {
    auto page = std::make_shared<std::string>(kPage);
    SchemeResponse response;
    response.url = request.url.value_or("");
    response.mimeType = "text/html";
    response.textEncoding = "utf-8";
    response.owner = page;
    response.data = page->data();
    response.size = page->size();
    return response;
  }
  void didReceive(ScriptMessage message, ScriptReply reply) override {
    const std::string op = message.body.value("op", "");
    if (op == "large" && next) {
      const auto begin = Clock::now();
      reply(std::move(*next), std::nullopt);
      call = Clock::now() - begin;
      next.reset();
      return;
    }
    if (op == "ready") ready = true;
    if (op == "received") received = true;
    if (op == "kept") kept = true;
    reply(json(nullptr), std::nullopt);
  }
  NavigationPolicy decidePolicy(const NavigationAction&) override {
    return NavigationPolicy::allow;
  }
  void newWindowRequested(const std::string&) override {}
  void webContentProcessTerminated() override { std::fprintf(stderr, "web process ended\n"); }

  std::optional<json> next;
  Clock::duration call{};
  bool ready = false;
  bool received = false;
  bool kept = false;
};

// The application's queue, timing each job it runs on the main thread.
class TimedQueue final : public testing::ForwardingQueue {
 public:
  using ForwardingQueue::ForwardingQueue;
  void post(std::function<void()> job) override {
    inner_.post([this, job = std::move(job)]() mutable {
      const auto begin = Clock::now();
      std::exchange(job, nullptr)();  // run and destroyed here: what it holds goes in the time
      longestJob = std::max(longestJob, Clock::now() - begin);
    });
  }

  Clock::duration longestJob{};  // read and reset on the main thread
};

// The longest gap between two turns of the main loop's idle callback while it is installed.
struct IdleGaps {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  static gboolean tick(gpointer data) {
    auto* self = static_cast<IdleGaps*>(data);
    const auto now = Clock::now();
    self->longest = std::max(self->longest, now - self->last);
    self->last = now;
    return G_SOURCE_CONTINUE;
  }
};

bool runUntil(const bool& done, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (!done && Clock::now() < end) g_main_context_iteration(nullptr, TRUE);
  return done;
}

struct Figures {
  std::vector<double> call, job, hold, floor;
};

struct Window {
  double longestGap;         // ms
  Clock::duration duration;  // from the script to the receipt, or to `atLeast` if later
};

// The longest main-loop gap from running `script` until the page reports its receipt, and on
// until `atLeast` has passed.
std::optional<Window> watch(gtk::WebKitView& view, Bench& bench, const char* script,
                            Clock::duration atLeast = {}) {
  bench.received = false;
  IdleGaps gaps;
  const guint idle = g_idle_add(IdleGaps::tick, &gaps);
  const auto start = Clock::now();
  view.evaluate(script, nullptr);
  const bool done = runUntil(bench.received, std::chrono::seconds(300));
  while (done && Clock::now() - start < atLeast) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(idle);
  if (!done) return std::nullopt;
  return Window{ms(gaps.longest), Clock::now() - start};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::atoi(argv[1]) : 5;
  std::vector<std::size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {8, 64};
  std::sort(sizes.begin(), sizes.end());
  const char* build = std::getenv("VELMIRA_BUILD_DIR");
  if (!build) {
    std::fprintf(stderr, "VELMIRA_BUILD_DIR is not set\n");
    return 2;
  }

  velmira::testing::XvfbDisplay display;
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  if (!gtk_init_check(nullptr, nullptr)) return 2;

  std::string folder = (fs::temp_directory_path() / "velmira-reply-bench-XXXXXX").string();
  if (!::mkdtemp(folder.data())) return 2;
  GLibQueue glibQueue;
  TimedQueue queue(glibQueue);

  std::printf("%-6s %-6s %9s %9s %9s %9s %10s   (median of %d, ms)\n", "MiB", "queue", "call",
              "job", "hold", "floor", "hold/floor", repetitions);
  struct Medians {
    double call, job, hold, floor;
  };
  std::vector<Medians> lanes;  // per size
  for (std::size_t mib : sizes) {
    for (bool lane : {false, true}) {
      Bench bench;
      WebViewConfiguration configuration;
      configuration.scheme = "velmira";
      configuration.schemeHandler = &bench;
      configuration.messageHandlerName = "velmira";
      configuration.messageHandler = &bench;
      configuration.queue = lane ? &queue : nullptr;
      gtk::WebKitView view(configuration, bench,
                           {fs::path(build) / "Velmira.app/Contents/Resources/WebExtensions",
                            fs::path(folder) / "data", fs::path(folder) / "cache"});
      GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_container_add(GTK_CONTAINER(window), view.widget());
      gtk_widget_show_all(window);
      view.load("velmira://bench/index.html", std::chrono::seconds(60));
      if (!runUntil(bench.ready, std::chrono::seconds(60))) {
        std::fprintf(stderr, "the page did not load\n");
        return 1;
      }
      Figures figures;
      for (int r = 0; r < repetitions; ++r) {
        bench.next = largeReply(mib << 20);
        bench.kept = false;
        queue.longestJob = {};
        const auto hold = watch(view, bench, "ask();");
        const auto job = queue.longestJob;
        // The page keeps the reply's text, then parses it again with nothing crossing the
        // bridge, over a window at least as long.
        const auto floor = hold && runUntil(bench.kept, std::chrono::seconds(300))
                               ? watch(view, bench, "parseKept();", hold->duration)
                               : std::nullopt;
        if (!floor) {
          std::fprintf(stderr, "no receipt\n");
          return 1;
        }
        figures.call.push_back(ms(bench.call));
        figures.job.push_back(ms(job));
        figures.hold.push_back(hold->longestGap);
        figures.floor.push_back(floor->longestGap);
      }
      std::printf("%-6zu %-6s %9.2f %9.2f %9.2f %9.2f %10.2f   call %.2f-%.2f, hold %.2f-%.2f\n",
                  mib, lane ? "lane" : "none", median(figures.call), median(figures.job),
                  median(figures.hold), median(figures.floor),
                  median(figures.hold) / median(figures.floor),
                  *std::min_element(figures.call.begin(), figures.call.end()),
                  *std::max_element(figures.call.begin(), figures.call.end()),
                  *std::min_element(figures.hold.begin(), figures.hold.end()),
                  *std::max_element(figures.hold.begin(), figures.hold.end()));
      if (lane)
        lanes.push_back({median(figures.call), median(figures.job), median(figures.hold),
                         median(figures.floor)});
      std::fflush(stdout);
      gtk_widget_destroy(window);
    }
  }
  fs::remove_all(folder);
  if (lanes.size() > 1) {
    const Medians& small = lanes.front();
    const Medians& large = lanes.back();
    std::printf(
        "lane, %zu MiB over %zu MiB: call %.2f, job %.2f, hold %.2f (target <= 2), floor %.2f; "
        "hold/floor %.2f and %.2f\n",
        sizes.back(), sizes.front(), large.call / small.call, large.job / small.job,
        large.hold / small.hold, large.floor / small.floor, small.hold / small.floor,
        large.hold / large.floor);
  }
  return 0;
}
