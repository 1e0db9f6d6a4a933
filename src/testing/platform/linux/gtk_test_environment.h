// For tests only: every desktop test binary runs GTK on its own Xvfb (set up once, before the
// first test), and waits for the engine by iterating the default main context.
#pragma once

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>

#include "testing/platform/linux/xvfb_test_display.h"
#include "testing/platform/linux/gtk_waits.h"

namespace velmira::testing {

class GtkEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<XvfbDisplay>();
    ::setenv("GDK_BACKEND", "x11", 1);
    // No session bus in tests: settings stay in memory, nothing tries to start a bus.
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
  }

 private:
  std::unique_ptr<XvfbDisplay> display_;
};

inline const bool kGtkEnvironmentRegistered =
    (::testing::AddGlobalTestEnvironment(new GtkEnvironment), true);


}  // namespace velmira::testing
