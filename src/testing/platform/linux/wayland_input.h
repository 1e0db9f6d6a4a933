// For tests only: input injected through a Wayland compositor itself, as a headless seat has
// no devices: a wlroots virtual pointer where the compositor offers one, else KWin's fake input.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct wl_display;
struct wl_registry;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct org_kde_kwin_fake_input;

namespace velmira::testing {

class WaylandInput {
 public:
  // `socket`: the compositor's Wayland socket (a name in XDG_RUNTIME_DIR or an absolute path);
  // `width`×`height`: its output, which absolute motion spans. Throws when the compositor
  // offers neither interface.
  WaylandInput(const std::string& socket, int width, int height);
  ~WaylandInput();
  WaylandInput(const WaylandInput&) = delete;
  WaylandInput& operator=(const WaylandInput&) = delete;

  // Moves the pointer to (x, y) in output pixels and clicks the primary button there.
  void click(int x, int y);
  // Presses the evdev `keys` in order and releases them in reverse (KWin's fake input only).
  void keys(const std::vector<uint32_t>& keys);

 private:
  static void onGlobal(void* self, wl_registry* registry, uint32_t name, const char* interface,
                       uint32_t version);
  static void onGlobalRemove(void*, wl_registry*, uint32_t) {}
  void moveTo(int x, int y);
  void button(bool pressed);
  void sync();

  int width_, height_;
  wl_display* display_ = nullptr;
  wl_registry* registry_ = nullptr;
  zwlr_virtual_pointer_manager_v1* manager_ = nullptr;
  zwlr_virtual_pointer_v1* pointer_ = nullptr;
  org_kde_kwin_fake_input* fake_ = nullptr;
  uint32_t fakeVersion_ = 0;
};

}  // namespace velmira::testing
