/*
 * Tests find their peers through environment variables. codexCliPath() takes an explicit
 * VELMIRA_CODEX_CLI first; otherwise it looks for the vendored copy for codexCliVersion() under
 * VELMIRA_SOURCE_DIR. fakeAppServerPath() looks under VELMIRA_BUILD_DIR. A test writes the fake's
 * scenario into the account home with writeFakeScenario before the fake starts, then reads back
 * the record file it was given. readFakeRecords keeps the whole JSON objects so far, and
 * receivedMessages parses the "line" text of those records.
 */
#include "testing/codex_peers.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "testing/temp_dir.h"

namespace velmira::testing {
namespace fs = std::filesystem;

namespace {
// A path counts only when it is a regular file this process may execute; the error_code overload
// turns a missing path into false instead of an exception.
bool isExecutable(const fs::path& p) {
  std::error_code error;
  return fs::is_regular_file(p, error) && ::access(p.c_str(), X_OK) == 0;
}
}  // namespace

bool peersRequired() {
  const char* required = std::getenv("VELMIRA_REQUIRE_PEERS");
  // Any non-empty value except "0" requires peers, so both "1" and "no" do; an unset variable or
  // "" does not.
  return required != nullptr && *required != '\0' && std::string_view(required) != "0";
}

std::string codexCliVersion() {
  const char* version = std::getenv("VELMIRA_CODEX_CLI_VERSION");
  return version && *version ? version : VELMIRA_CODEX_CLI_OLDEST;
}

std::optional<fs::path> codexCliPath() {
  if (const char* named = std::getenv("VELMIRA_CODEX_CLI"); named && *named) {
    // A set but unusable VELMIRA_CODEX_CLI gives none; it does not fall back to the vendored copy.
    if (isExecutable(named)) return fs::path(named);
    return std::nullopt;
  }
  const char* source = std::getenv("VELMIRA_SOURCE_DIR");
  if (!source) return std::nullopt;
  const fs::path vendor = fs::path(source) / "tests/interop/codex-cli" / codexCliVersion() /
                          "node_modules/@openai/codex-linux-x64/vendor" /
                          "x86_64-unknown-linux-musl/bin/codex";
  if (isExecutable(vendor)) return vendor;
  return std::nullopt;
}

std::string codexCliMissing() {
  return "the pinned Codex CLI " + codexCliVersion() + " is not installed (scripts/install-deps)";
}

fs::path fakeAppServerPath() {
  const char* build = std::getenv("VELMIRA_BUILD_DIR");
  const fs::path path = fs::path(build ? build : ".") / "testing" / "fake-app-server";
  // Said at once: a child that cannot start otherwise shows only as waits that run out.
  if (!isExecutable(path))
    ADD_FAILURE() << "no fake app-server at " << path
                  << " (VELMIRA_BUILD_DIR names the build tree)";
  // The path is returned even when the check failed, so the test goes on and reports the start
  // failure itself.
  return path;
}

fs::path writeFakeScenario(const fs::path& codexHome, const nlohmann::json& scenario) {
  fs::create_directories(codexHome);
  writeFile(codexHome / "fake-scenario.json", scenario.dump());
  return codexHome / "fake-record.jsonl";
}

std::vector<nlohmann::json> readFakeRecords(const fs::path& recordFile) {
  std::vector<nlohmann::json> records;
  std::ifstream in(recordFile, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (in.eof()) break;  // no line feed yet: still being written
    // Parsing without exceptions yields a discarded value for a bad line, which is_object() then
    // drops along with any non-object JSON.
    auto parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object()) records.push_back(std::move(parsed));
  }
  return records;
}

std::vector<nlohmann::json> receivedMessages(const fs::path& recordFile) {
  std::vector<nlohmann::json> messages;
  for (const auto& r : readFakeRecords(recordFile)) {
    if (r.value("event", "") != "line") continue;
    auto parsed = nlohmann::json::parse(r.value("line", ""), nullptr, false);
    if (!parsed.is_discarded()) messages.push_back(std::move(parsed));
  }
  return messages;
}

}  // namespace velmira::testing
