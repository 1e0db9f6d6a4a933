// A file store with the platform's test doubles around it: for tests, the crash probe and the
// benchmarks, which all drive the store as the page would.
#pragma once

#include "common/manual_queue.h"
#include "store/desktop_files.h"
#include "store/linux_bookmarks.h"
#include "testing/platform/fakes.h"

namespace velmira::testing {

struct DesktopFilesDoubles {
  ManualQueue queue;
  FakeUserDefaults defaults;
  LinuxBookmarks bookmarks;
  FakeWorkspace workspace;
  FakeMimeTypes mimeTypes;
  FakeBundleInfo bundle;
  FakeOpenPanel panel;
  FakeWindow window;
  DesktopFiles files{{queue, defaults, bookmarks, workspace, mimeTypes, bundle, panel}};
};

}  // namespace velmira::testing
