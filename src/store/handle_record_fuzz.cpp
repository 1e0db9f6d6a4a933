// Feeds outside input to the store's readers: handle records, page operations with their
// argument lists, and bookmark bytes. The grant is read-only, so no input can change the disk.
// A record is written to the page and handed back unchanged: every record the reader accepts,
// and every record the store answers with, must read back as itself once written.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "common/base64.h"
#include "common/json_dump.h"
#include "common/manual_queue.h"
#include "store/desktop_files.h"
#include "store/linux_bookmarks.h"
#include "testing/platform/fakes.h"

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

bool sameRecord(const velmira::HandleRecord& a, const velmira::HandleRecord& b) {
  return a.grant == b.grant && a.path == b.path && a.kind == b.kind;
}

// The record as the page receives it (the reply's text) and as its next message brings it back.
json throughThePage(const json& record) {
  const json back = json::parse(velmira::jsonDump(record), nullptr, false);
  if (back != record) std::abort();
  return back;
}

// A written record: exactly its four keys, and once back from the page it reads as a record
// that writes the same again. Answers what it reads as.
velmira::HandleRecord checkWrittenRecord(const json& record) {
  if (record.size() != 4 || !record.contains("name") || !record["name"].is_string()) std::abort();
  const auto read = velmira::parseHandleRecord(throughThePage(record));
  if (!read) std::abort();
  if (velmira::descriptor(read->grant, read->path, read->kind, record["name"]) != record)
    std::abort();
  return *read;
}

// Every handle record in an answer: an object with "grant", "path" and "kind".
void checkAnswer(const json& answer) {
  if (answer.is_object() && answer.contains("grant") && answer.contains("path") &&
      answer.contains("kind")) {
    (void)checkWrittenRecord(answer);
    return;
  }
  if (answer.is_structured())
    for (const auto& element : answer) checkAnswer(element);
}

World& world() {
  static World instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (const auto record = velmira::decodeBookmark(bytes)) {
    // One form per record: the current version writes back as itself, a first-version one as
    // the same record in the current form.
    const std::string written = velmira::encodeBookmark(*record);
    if (bytes[4] != 1 && written != bytes) std::abort();
    if (velmira::decodeBookmark(written) != record) std::abort();
  }

  const json value = json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return 0;
  if (const auto handle = velmira::parseHandleRecord(value)) {
    if (handle->path.size() > velmira::kMaximumPathNames) std::abort();
    for (const auto& name : handle->path)
      if (!velmira::validName(name)) std::abort();
    const auto name = value.contains("name") && value["name"].is_string()
                          ? value["name"].get<std::string>()
                          : std::string();
    const auto written = velmira::descriptor(handle->grant, handle->path, handle->kind, name);
    if (!sameRecord(checkWrittenRecord(written), *handle)) std::abort();
  }

  // [operation, arguments...] goes through the store's dispatcher.
  if (!value.is_array() || value.empty() || !value[0].is_string()) return 0;
  auto& files = world().files;
  const json arguments(value.begin() + 1, value.end());
  try {
    const auto answer = files.perform(value[0].get<std::string>(), arguments);
    (void)answer.dump();
    checkAnswer(answer);
  } catch (const velmira::DesktopError&) {
  }
  return 0;
}
