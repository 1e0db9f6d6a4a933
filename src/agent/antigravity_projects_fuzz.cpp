// Antigravity's project files are another program's files in the user's home folder. Each
// input is up to four project files (separated by NUL bytes; "@ROOT@" stands for the folder
// that holds them all), read through the Antigravity discovery. The first byte picks whether
// the folders must lie inside a verification root and whether one file's name is in upper
// case. Properties:
// - discovery answers, or fails with the catalogue's documented errors;
// - its projects are the catalogue's, sorted by id, unique, each named by a file that was
//   written, with a non-blank name, at most 200 of them;
// - every folder is absolute and already normalised, inside the root when one is set, and
//   listed among its owners; a folder key (64 hexadecimal digits) only for a project whose
//   single resource gave the single folder that no other project lists.
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agent/antigravity_projects.h"
#include "agent/assistant_project_catalogue.h"
#include "common/desktop_error.h"
#include "common/paths.h"
#include "common/project_errors.h"
#include "testing/component_doubles.h"
#include "testing/fuzz_require.h"
#include "testing/platform/fakes.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr const char* kStems[] = {
    "5d2c8a50-6e2b-4b71-9c1b-3b1a2f0e9d11", "0f6e2b4c-1111-4b71-9c1b-3b1a2f0e9d12",
    "7a7a7a7a-2222-4b71-9c1b-3b1a2f0e9d13", "00000000-0000-4000-8000-000000000004"};

using velmira::fuzzing::require;

std::string replaced(std::string text, const std::string& root) {
  for (std::size_t at; (at = text.find("@ROOT@")) != std::string::npos;) text.replace(at, 6, root);
  return text;
}

struct World {
  fs::path root;
  World() {
    std::string pattern = (fs::temp_directory_path() / "velmira-fuzz-XXXXXX").string();
    require(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    root = fs::canonical(pattern);
    fs::create_directories(root / "work" / "a");
    fs::create_directories(root / "work" / "b");
  }
  ~World() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path projects() const { return root / "home" / ".gemini" / "config" / "projects"; }
};

World& world() {
  static World instance;
  return instance;
}

bool hex64(const json& value) {
  if (!value.is_string() || value.get<std::string>().size() != 64) return false;
  for (const char c : value.get<std::string>())
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  World& w = world();
  const bool restricted = data[0] & 1;
  const bool upperName = data[0] & 2;
  std::error_code ignored;
  fs::remove_all(w.projects(), ignored);
  fs::create_directories(w.projects());

  std::set<std::string> written;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t from = 0;
  for (int i = 0; i < 4 && from <= rest.size(); ++i) {
    const auto end = std::min(rest.find('\0', from), rest.size());
    std::string stem = kStems[i];
    if (i == 0 && upperName)
      for (auto& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::ofstream(w.projects() / (stem + ".json"), std::ios::binary)
        << replaced(std::string(rest.substr(from, end - from)), w.root.string());
    written.insert(kStems[i]);
    from = end + 1;
  }

  velmira::testing::FakeUserDefaults defaults;
  velmira::testing::FakeBundleInfo bundle;
  defaults.set("AntigravityEnabled.lib", true);
  const std::string verificationRoot = (w.root / "work").string();
  if (restricted) bundle.info["VelmiraAntigravityVerificationRoot"] = verificationRoot;
  velmira::AntigravityProjects antigravity(
      defaults, bundle, std::make_unique<velmira::testing::FakeAppServer>(), w.root / "home");

  std::optional<json> answer;
  bool failed = false;
  velmira::spawn<json>(antigravity.discover("lib", {}), [&](auto result) {
    if (result.index() == 1) {
      answer = std::get<1>(result);
      return;
    }
    failed = true;
    try {
      std::rethrow_exception(std::get<0>(result));
    } catch (const velmira::DesktopError& e) {
      require(e.name() == "DataError" && e.message() == velmira::ProjectsMessage::Failed,
              "an undocumented DesktopError");
    } catch (const std::system_error&) {
    } catch (const std::runtime_error&) {  // a file that is not JSON
    }
  });
  require(failed != answer.has_value(), "discovery neither answered nor failed");
  if (!answer) return 0;

  const std::optional<std::string> restrictTo =
      restricted ? velmira::directoryURL(verificationRoot) : std::nullopt;
  const velmira::AssistantProjectCatalogue catalogue(w.projects(), restrictTo);
  const json& entries = (*answer)["projects"];
  require(entries == catalogue.metadata(), "discovery and the catalogue disagree");
  require((*answer)["codexFolderKeys"] == json::object(), "Codex keys without Codex ids");
  const auto& projects = catalogue.projects();
  require(projects.size() <= velmira::AssistantProjectCatalogue::maximumProjects, "too many");
  require(entries.size() == projects.size(), "entries and projects differ in number");
  for (std::size_t i = 0; i < projects.size(); ++i) {
    const auto& project = projects[i];
    require(written.contains(project.id), "a project no file was written for");
    require(i == 0 || projects[i - 1].id < project.id, "projects not sorted or repeated");
    require(!project.name.empty(), "a project without a name");
    for (const auto& folder : project.folders) {
      require(!folder.empty() && folder[0] == '/', "a relative folder");
      require(velmira::directoryURL(folder) == folder, "a folder not normalised");
      if (restrictTo) {
        const std::string prefix = *restrictTo + (restrictTo->ends_with('/') ? "" : "/");
        require(folder.size() > prefix.size() && folder.starts_with(prefix),
                "a folder outside the verification root");
      }
      const auto owners = catalogue.owners().find(folder);
      require(owners != catalogue.owners().end() && owners->second.contains(project.id),
              "a folder without its owner");
    }
    const json& entry = entries[i];
    require(entry["id"] == project.id && entry["name"] == project.name, "entry out of order");
    if (entry.contains("folderKey")) {
      require(hex64(entry["folderKey"]), "a folder key that is no SHA-256");
      require(project.resourceCount == 1 && project.folders.size() == 1 &&
                  catalogue.owners().at(*project.folders.begin()).size() == 1,
              "a folder key for a project without one sole folder");
    }
  }
  return 0;
}
