// For the compositor tests: the built bundle, with its own page, shown on a compositor's X
// display, and that display taken away under it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "testing/platform/linux/compositor_session.h"
#include "testing/platform/linux/compositors/test_bundle_copy.h"

namespace velmira::gtk::compositors {

// A copy of the built bundle with an identifier of its own (its lock and reopen socket meet no
// other start's), run with private user folders as a client of `clientEnv`'s display.
class ShownBundle {
 public:
  explicit ShownBundle(std::map<std::string, std::string> clientEnv);
  ~ShownBundle();
  ShownBundle(const ShownBundle&) = delete;
  ShownBundle& operator=(const ShownBundle&) = delete;

  // Starts Velmira, shows its workspace with a second start and waits until the page has placed
  // its card: the window then no longer takes the clicks of the whole screen.
  ::testing::AssertionResult start();
  velmira::testing::TestChild& process() { return *app_; }
  // What Velmira wrote to standard error so far.
  std::string log() const;
  std::filesystem::path reopenChannel() const { return copy_.reopenChannel(); }
  const std::string& display() const { return env_.at("DISPLAY"); }

 private:
  std::unique_ptr<velmira::testing::TestChild> launch();

  TestBundleCopy copy_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<velmira::testing::TestChild> app_;
};

// The compositor ends (`endCompositor`) under a shown workspace, its XWayland while Velmira waits
// for one of its answers: Velmira says so in one line, puts its native work away and ends with
// 1, its reopen socket removed. Last in its binary: the test process loses its display too.
void checkLostDisplay(ShownBundle& bundle, const std::function<void()>& endCompositor);

}  // namespace velmira::gtk::compositors
