// For tests only: real compositors started once per test binary, each on private sockets and
// buses, with input injected through the compositor itself (never through X, which under
// XWayland sees only its own windows).
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace velmira::testing {

// A child process in its own process group, ended (the whole group) with the object.
class TestChild {
 public:
  // `env` entries replace (or, with an empty value, remove) the inherited ones. With
  // `captureStdout`, standard output is a non-blocking pipe read by readOutput().
  TestChild(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            bool captureStdout = false, const std::string& logFile = "");
  ~TestChild();
  TestChild(const TestChild&) = delete;
  TestChild& operator=(const TestChild&) = delete;
  bool running();
  // What the child wrote to standard output so far (everything since it started).
  const std::string& readOutput();
  pid_t pid() const { return pid_; }
  // Sends `signal` to the child alone, not to its group.
  void signal(int signal);
  // The wait status once running() has seen the child end.
  std::optional<int> status() const { return status_; }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

// GNOME Shell, headless, on a Wayland display of its own with XWayland, a session bus and a
// stand-in system bus. A test extension turns on its unsafe mode so that Eval can drive a
// virtual pointer, and the overview is hidden before the session counts as ready.
class GnomeShellSession {
 public:
  GnomeShellSession();  // throws std::runtime_error when the shell does not come up
  ~GnomeShellSession();
  const std::string& waylandDisplay() const { return wayland_; }
  const std::string& x11Display() const { return x11_; }
  // The X authority file of that display (empty when it needs none).
  const std::string& xauthority() const { return xauthority_; }
  // The environment a native client of this session needs.
  std::map<std::string, std::string> clientEnvironment() const;
  // Runs `script` in the shell; throws when it fails.
  std::string eval(const std::string& script);
  // Moves the pointer to (x, y) in screen pixels and clicks the primary button there.
  void click(int x, int y);
  // A screenshot of the whole output as a PNG file.
  std::filesystem::path screenshot(const std::string& name);
  // Ends the shell at once, as a crash would; its XWayland goes with it.
  void kill();

 private:
  TempDir dir_;
  std::unique_ptr<TestChild> sessionBus_, systemBus_, shell_;
  std::string sessionAddress_, wayland_, x11_, xauthority_;
  GDBusConnection* bus_ = nullptr;
};

// The Wayland-native click recorder (click_recorder_main.cpp) as a child of a session.
class ClickRecorder {
 public:
  explicit ClickRecorder(std::map<std::string, std::string> env);
  // Waits until it is shown; false when it is not within the limit.
  bool awaitReady(std::chrono::milliseconds limit);
  int presses();

 private:
  std::unique_ptr<TestChild> child_;
};

// Iterates the default main context for `duration`, so that the server and the compositor
// catch up with a change; used only where nothing observable says a change has taken effect.
void settle(std::chrono::milliseconds duration);

}  // namespace velmira::testing
