#include "testing/platform/linux/wayland_input.h"

#include <linux/input-event-codes.h>
#include <wayland-client.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "fake-input-client-protocol.h"
#include "testing/platform/linux/compositor_session.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace velmira::testing {

namespace {

using namespace std::chrono_literals;

uint32_t nowMs() {
  return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

WaylandInput::WaylandInput(const std::string& socket, int width, int height)
    : width_(width), height_(height) {
  display_ = wl_display_connect(socket.c_str());
  if (!display_) throw std::runtime_error("cannot connect to the Wayland socket " + socket);
  static const wl_registry_listener listener{&WaylandInput::onGlobal,
                                             &WaylandInput::onGlobalRemove};
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &listener, this);
  wl_display_roundtrip(display_);
  if (manager_) {
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(manager_, nullptr);
  } else if (fake_) {
    if (fakeVersion_ < 3) throw std::runtime_error("the compositor's fake input is too old");
    org_kde_kwin_fake_input_authenticate(fake_, "Velmira tests", "clicks for the desktop tests");
  } else {
    throw std::runtime_error("the compositor offers no virtual pointer and no fake input");
  }
  sync();
}

WaylandInput::~WaylandInput() {
  if (pointer_) zwlr_virtual_pointer_v1_destroy(pointer_);
  if (manager_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(manager_));
  if (fake_) org_kde_kwin_fake_input_destroy(fake_);
  if (registry_) wl_registry_destroy(registry_);
  if (display_) {
    wl_display_roundtrip(display_);
    wl_display_disconnect(display_);
  }
}

void WaylandInput::onGlobal(void* data, wl_registry* registry, uint32_t name, const char* interface,
                            uint32_t version) {
  auto* self = static_cast<WaylandInput*>(data);
  if (std::strcmp(interface, zwlr_virtual_pointer_manager_v1_interface.name) == 0) {
    self->manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
        wl_registry_bind(registry, name, &zwlr_virtual_pointer_manager_v1_interface, 1));
  } else if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
    self->fakeVersion_ = std::min<uint32_t>(version, 4);
    self->fake_ = static_cast<org_kde_kwin_fake_input*>(
        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, self->fakeVersion_));
  }
}

void WaylandInput::sync() {
  if (wl_display_roundtrip(display_) < 0)
    throw std::runtime_error("the Wayland connection for input broke");
}

void WaylandInput::moveTo(int x, int y) {
  if (pointer_) {
    zwlr_virtual_pointer_v1_motion_absolute(pointer_, nowMs(), x, y, width_, height_);
    zwlr_virtual_pointer_v1_frame(pointer_);
  } else {
    org_kde_kwin_fake_input_pointer_motion_absolute(fake_, wl_fixed_from_int(x),
                                                    wl_fixed_from_int(y));
  }
  sync();
}

void WaylandInput::button(bool pressed) {
  if (pointer_) {
    zwlr_virtual_pointer_v1_button(
        pointer_, nowMs(), BTN_LEFT,
        pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
  } else {
    org_kde_kwin_fake_input_button(
        fake_, BTN_LEFT,
        pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
  }
  sync();
}

void WaylandInput::click(int x, int y) {
  // Two motions, as a real pointer makes many: the first crosses into the window under the
  // target, the second moves within it, and only then comes the press.
  moveTo(x + 1, y + 1);
  settle(150ms);
  moveTo(x, y);
  settle(150ms);
  button(true);
  settle(100ms);
  button(false);
}

void WaylandInput::keys(const std::vector<uint32_t>& keys) {
  if (!fake_ || fakeVersion_ < 4) throw std::runtime_error("no keyboard through this compositor");
  for (const uint32_t key : keys) {
    org_kde_kwin_fake_input_keyboard_key(fake_, key, WL_KEYBOARD_KEY_STATE_PRESSED);
    sync();
    settle(50ms);
  }
  for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
    org_kde_kwin_fake_input_keyboard_key(fake_, *key, WL_KEYBOARD_KEY_STATE_RELEASED);
    sync();
    settle(50ms);
  }
}

}  // namespace velmira::testing
