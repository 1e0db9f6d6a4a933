// Feeds outside input to the store's readers: handle records, page operations with their
// argument lists, and bookmark bytes. The grant is read-only, so no input can change the disk.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "common/base64.h"
#include "common/manual_queue.h"
#include "platform/testing/fakes.h"
#include "store/desktop_files.h"
#include "store/linux_bookmarks.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kGrant = "00000000-0000-4000-8000-000000000001";

struct World {
  velmira::ManualQueue queue;
  velmira::testing::FakeUserDefaults defaults;
  velmira::LinuxBookmarks bookmarks;
  velmira::testing::FakeWorkspace workspace;
  velmira::testing::FakeMimeTypes mimeTypes;
  velmira::testing::FakeBundleInfo bundle;
  velmira::testing::FakeOpenPanel panel;
  velmira::DesktopFiles files{{queue, defaults, bookmarks, workspace, mimeTypes, bundle, panel}};
  fs::path root;

  World() {
    std::string pattern = (fs::temp_directory_path() / "velmira-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root = fs::canonical(pattern);
    fs::create_directories(root / "sub");
    std::ofstream(root / "a.md") << "# a";
    std::ofstream(root / "sub" / "b.md") << "b";
    fs::create_directory_symlink("/", root / "link");
    ::mkfifo((root / "pipe").c_str(), 0600);
    mimeTypes.types["md"] = "text/markdown";
    defaults.set(
        "VelmiraFileGrants",
        json::object({{kGrant, json::object({
                                   {"bookmark", velmira::base64Encode(*bookmarks.create(root))},
                                   {"kind", "directory"},
                                   {"writable", false},
                                   {"fileName", "root"},
                               })}}));
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
};

World& world() {
  static World instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto record = velmira::decodeBookmark(bytes))
    if (velmira::encodeBookmark(*record) != bytes) std::abort();  // one form per record

  const json value = json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return 0;
  if (const auto handle = velmira::parseHandleRecord(value)) {
    if (handle->path.size() > velmira::kMaximumPathNames) std::abort();
    for (const auto& name : handle->path)
      if (!velmira::validName(name)) std::abort();
  }

  // [operation, arguments...] goes through the store's dispatcher.
  if (!value.is_array() || value.empty() || !value[0].is_string()) return 0;
  auto& files = world().files;
  const json arguments(value.begin() + 1, value.end());
  try {
    const auto answer = files.perform(value[0].get<std::string>(), arguments);
    (void)answer.dump();
  } catch (const velmira::DesktopError&) {
  }
  return 0;
}
