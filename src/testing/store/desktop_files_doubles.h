// A file store with the platform's test doubles around it: for tests, the crash probe and the
// benchmarks, which all drive the store as the page would.
#pragma once

#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <variant>

#include "common/manual_queue.h"
#include "common/task.h"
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

  // A writable grant of `folder`, picked as the page picks one: its root handle.
  nlohmann::json grant(const std::filesystem::path& folder) {
    nlohmann::json root;
    spawn<nlohmann::json>(files.pick(nlohmann::json::array({"directory", true, nullptr}), window),
                          [&root](std::variant<std::exception_ptr, nlohmann::json> r) {
                            if (r.index() == 1) root = std::get<1>(r);
                          });
    panel.finish(folder);
    return root;
  }
};

}  // namespace velmira::testing
