// The workspace under sway (wlroots), headless, through XWayland: sway refuses to run as root, so
// it runs as nobody for the whole binary; the tests read its view of the window over its IPC.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "testing/as_user.h"
#include "testing/codex_peers.h"
#include "testing/platform/linux/compositors/card_test_checks.h"
#include "testing/platform/linux/compositors/pass_through_test_checks.h"
#include "testing/platform/linux/compositors/shown_test_bundle.h"
#include "testing/platform/linux/wayland_input.h"
#include "testing/temp_dir.h"

namespace velmira::gtk::compositors {
namespace {

class SwaySession {
 public:
  SwaySession() {
    // nobody must reach its runtime folder (its own, private) through the temporary folder.
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    runtime_ = dir_ / "run";
    std::filesystem::create_directory(runtime_);
    if (::chown(runtime_.c_str(), velmira::testing::kNobody, velmira::testing::kNobody) != 0)
      throw std::runtime_error("cannot hand the runtime folder to nobody");
    std::filesystem::permissions(runtime_, std::filesystem::perms::owner_all);
    velmira::testing::writeFile(runtime_ / "config",
                                "xwayland enable\noutput HEADLESS-1 resolution 1920x1080\n");
    ::chmod((runtime_ / "config").c_str(), 0644);
    ::mkdir("/tmp/.X11-unix", 01777);
    ::chmod("/tmp/.X11-unix", 01777);
    sway_ = std::make_unique<velmira::testing::TestChild>(
        std::vector<std::string>{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 "sway", "-c", (runtime_ / "config").string()},
        std::map<std::string, std::string>{{"HOME", runtime_.string()},
                                           {"XDG_RUNTIME_DIR", runtime_.string()},
                                           {"WLR_BACKENDS", "headless"},
                                           {"WLR_LIBINPUT_NO_DEVICES", "1"},
                                           {"WLR_RENDERER", "pixman"},
                                           {"DISPLAY", ""},
                                           {"WAYLAND_DISPLAY", ""},
                                           {"GDK_BACKEND", ""}},
        false, (dir_ / "sway.log").string());
    if (!runUntil([&] { return !socket().empty() || !sway_->running(); }, 60s) || socket().empty())
      throw std::runtime_error("sway did not come up (see " + (dir_ / "sway.log").string() + ")");
    // XWayland's display is known to sway's children only, and admits only sway's user until
    // one of them lets this process (root) in.
    const auto file = runtime_ / "display";
    swaymsg({"exec", "xhost +si:localuser:root >/dev/null && echo $DISPLAY > " + file.string()});
    std::string display;
    runUntil(
        [&] {
          std::error_code ignored;
          if (!std::filesystem::exists(file, ignored)) return false;
          display = velmira::testing::readFile(file);
          return display.find('\n') != std::string::npos;
        },
        60s);
    while (!display.empty() && (display.back() == '\n')) display.pop_back();
    if (display.empty()) throw std::runtime_error("sway has no XWayland display");
    display_ = display;
  }

  const std::string& display() const { return display_; }
  // Ends sway at once, as a crash would; its XWayland goes with it.
  void kill() { sway_->signal(SIGKILL); }

  // Runs swaymsg with `args` on this sway's socket; answers its output.
  std::string swaymsg(std::vector<std::string> args) {
    args.insert(args.begin(), {"swaymsg", "-s", socket()});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    gchar* out = nullptr;
    gint status = -1;
    g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out,
                 nullptr, &status, nullptr);
    std::string text = out ? out : "";
    g_free(out);
    return text;
  }

 private:
  std::string socket() {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(runtime_, ignored))
      if (entry.path().filename().string().starts_with("sway-ipc.")) return entry.path().string();
    return {};
  }

  velmira::testing::TempDir dir_;
  std::filesystem::path runtime_;
  std::unique_ptr<velmira::testing::TestChild> sway_;
  std::string display_;
};

std::unique_ptr<SwaySession> gSway;
std::string gStartError;

class SwayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      gSway = std::make_unique<SwaySession>();
    } catch (const std::exception& e) {
      gStartError = e.what();
      return;
    }
    gStartError = becomeClientOf(gSway->display(), "", "sway");
  }
  void TearDown() override { gSway.reset(); }
};

const bool kRegistered = (::testing::AddGlobalTestEnvironment(new SwayEnvironment), true);

// The node of the tree that holds the window titled `title`, as sway describes it, or none.
std::optional<nlohmann::json> findNode(const nlohmann::json& node, const std::string& title) {
  if (node.value("name", "") == title) return node;
  for (const char* key : {"nodes", "floating_nodes"}) {
    if (!node.contains(key)) continue;
    for (const auto& child : node[key])
      if (auto found = findNode(child, title)) return found;
  }
  return std::nullopt;
}

TEST(SwayTiling, TheWorkspaceFloatsOverTheOutputAndHides) {
  if (!gSway || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "sway with XWayland: " << gStartError;
  GtkApplicationPort app;
  app.setNeedsTaskbarEntry(true);  // no status area: hidden means iconified, were it honoured
  QuietDelegate delegate;
  GtkDesktopWindow window({GtkScreens().screens().at(0).frame, "Velmira"}, delegate, app);
  window.makeKeyAndOrderFront();
  ASSERT_TRUE(runUntil([&] { return window.isVisible(); }, 60s));

  std::optional<nlohmann::json> node;
  ASSERT_TRUE(runUntil(
      [&] {
        node = findNode(nlohmann::json::parse(gSway->swaymsg({"-t", "get_tree"}), nullptr, false),
                        "Velmira");
        return node.has_value();
      },
      30s));
  EXPECT_EQ(node->value("type", ""), "floating_con") << "tiled: " << node->dump();
  EXPECT_EQ((*node)["rect"]["width"], 1920);
  EXPECT_EQ((*node)["rect"]["height"], 1080);

  window.orderOut();
  EXPECT_TRUE(runUntil(
      [&] {
        return !findNode(nlohmann::json::parse(gSway->swaymsg({"-t", "get_tree"}), nullptr, false),
                         "Velmira");
      },
      10s))
      << "sway keeps showing the workspace after the hide";
  EXPECT_FALSE(window.isVisible());
  window.makeKeyAndOrderFront();
  EXPECT_TRUE(runUntil([&] { return window.isVisible(); }, 60s)) << "shown again after the hide";
}

// sway's Wayland socket, which it tells only the programs it starts, and an input client on it:
// a headless seat has no pointer of its own.
class SwayWayland {
 public:
  SwayWayland() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all |
                                                  std::filesystem::perms::group_exec |
                                                  std::filesystem::perms::others_exec);
    const auto drop = dir_ / "drop";
    std::filesystem::create_directory(drop);
    if (::chown(drop.c_str(), velmira::testing::kNobody, velmira::testing::kNobody) != 0)
      throw std::runtime_error("cannot hand a folder to nobody");
    const auto file = drop / "socket";
    gSway->swaymsg({"exec", "echo $XDG_RUNTIME_DIR/$WAYLAND_DISPLAY > " + file.string() +
                                ".new && mv " + file.string() + ".new " + file.string()});
    std::error_code ignored;
    if (!runUntil([&] { return std::filesystem::exists(file, ignored); }, 30s))
      throw std::runtime_error("sway told no Wayland socket");
    socket_ = velmira::testing::readFile(file);
    while (!socket_.empty() && socket_.back() == '\n') socket_.pop_back();
    input_ = std::make_unique<velmira::testing::WaylandInput>(socket_, 1920, 1080);
  }

  std::map<std::string, std::string> clientEnvironment() const {
    return {{"WAYLAND_DISPLAY", socket_},
            {"XDG_RUNTIME_DIR", std::filesystem::path(socket_).parent_path().string()},
            {"DISPLAY", gSway->display()}};
  }

  // Clicks at (x, y) on the output. The first click floats the X11 window of the scene to the
  // place it asked for (sway tiles it beside the recorder otherwise); the recorder, tiled
  // alone, covers the output.
  void click(int x, int y) {
    if (!arranged_) arranged_ = arrange();
    input_->click(x, y);
  }

 private:
  bool arrange() {
    const auto tree = nlohmann::json::parse(gSway->swaymsg({"-t", "get_tree"}), nullptr, false);
    std::optional<long> id;
    std::function<void(const nlohmann::json&)> visit = [&](const nlohmann::json& node) {
      if (node.contains("window_properties") && node.value("name", "") != "Velmira" &&
          node["window_properties"].value("instance", "") == "sway_test")
        id = node.value("id", 0L);
      for (const char* key : {"nodes", "floating_nodes"})
        if (node.contains(key))
          for (const auto& child : node[key]) visit(child);
    };
    if (!tree.is_discarded()) visit(tree);
    if (!id) return false;
    gSway->swaymsg({"[con_id=" + std::to_string(*id) + "]", "floating", "enable,", "border",
                    "none,", "resize", "set", "400", "300,", "move", "absolute", "position", "100",
                    "200"});
    velmira::testing::settle(500ms);
    return true;
  }

  velmira::testing::TempDir dir_;
  std::string socket_;
  std::unique_ptr<velmira::testing::WaylandInput> input_;
  bool arranged_ = false;
};

TEST(SwayPassThrough, ClicksFollowTheCardThroughShowsHidesAndRegionChanges) {
  if (!gSway || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "sway with XWayland: " << gStartError;
  SwayWayland wayland;
  PassThroughScene scene(wayland.clientEnvironment(), [&](int x, int y) { wayland.click(x, y); });
  scene.setCardFollowsWindow(true);
  checkPassThrough(scene);
}

// grim's picture of sway's output (wlroots' screencopy), as a PNG file in `folder`.
Pixbuf grimScreenshot(const std::map<std::string, std::string>& env, const std::string& folder) {
  const std::string file = folder + "/grim.png";
  std::vector<std::string> args{"env", "WAYLAND_DISPLAY=" + env.at("WAYLAND_DISPLAY"),
                                "XDG_RUNTIME_DIR=" + env.at("XDG_RUNTIME_DIR"), "grim", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  gint status = -1;
  if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr,
                    nullptr, &status, nullptr) ||
      !g_spawn_check_wait_status(status, nullptr))
    throw std::runtime_error("grim took no screenshot");
  return loadPng(file);
}

// The real bundle's page in grim's picture of the output; sway shows the card where it placed
// the window.
TEST(SwayPassThrough, TheCardIsDrawnThroughShowsAHideAMoveAndADrag) {
  if (!gSway || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "sway with XWayland: " << gStartError;
  SwayWayland wayland;
  velmira::testing::TempDir shots;
  const auto env = wayland.clientEnvironment();
  checkCardIsDrawn({env, [&] { return grimScreenshot(env, shots.path().string()); },
                    [&](int x, int y) { wayland.click(x, y); }, true});
}

// Last in the binary (sway does not come back): sway ends under the shown workspace.
TEST(SwayLostDisplay, VelmiraEndsAfterItsQuitWhenSwayEndsUnderTheWorkspace) {
  if (!gSway || !gStartError.empty())
    VELMIRA_MISSING_PEER() << "sway with XWayland: " << gStartError;
  ShownBundle bundle({{"DISPLAY", gSway->display()}});
  ASSERT_TRUE(bundle.start());
  checkLostDisplay(bundle, [] { gSway->kill(); });
}

}  // namespace
}  // namespace velmira::gtk::compositors
