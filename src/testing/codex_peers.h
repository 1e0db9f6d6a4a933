// Where tests find the Codex peers: the real pinned Codex CLI and the scripted fake app-server;
// and what a test does when a peer it needs is missing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace velmira::testing {

// True when $VELMIRA_REQUIRE_PEERS is set and not "0": scripts/test sets it, so that a run whose
// installation silently failed cannot pass by skipping the tests against real peers.
bool peersRequired();

// The Codex CLI release the real-peer tests run against: $VELMIRA_CODEX_CLI_VERSION (CTest
// registers their tests once for each tested release), else the oldest tested release.
std::string codexCliVersion();

// The real Codex CLI executable (the native program of the pinned npm package): the path in
// $VELMIRA_CODEX_CLI, else the copy of codexCliVersion() that scripts/install-deps puts in
// tests/interop/codex-cli/<version>/node_modules of $VELMIRA_SOURCE_DIR. None when neither
// exists: tests then report a missing peer (scripts/install-deps has not run).
std::optional<std::filesystem::path> codexCliPath();
// Why a test whose codexCliPath() is none cannot run, for VELMIRA_MISSING_PEER().
std::string codexCliMissing();

// The built fake app-server ($VELMIRA_BUILD_DIR/testing/fake-app-server).
std::filesystem::path fakeAppServerPath();

// Writes `scenario` where the fake finds it for a child whose CODEX_HOME is `codexHome`, and
// answers the record file the fake then appends to (codexHome/fake-record.jsonl).
std::filesystem::path writeFakeScenario(const std::filesystem::path& codexHome,
                                        const nlohmann::json& scenario);
// The fake's records so far (one JSON object per line; a torn last line is left out).
std::vector<nlohmann::json> readFakeRecords(const std::filesystem::path& recordFile);
// The "line" records parsed as JSON (lines that are not JSON are left out).
std::vector<nlohmann::json> receivedMessages(const std::filesystem::path& recordFile);

}  // namespace velmira::testing

// Ends the current test for a missing peer (a program, package or built tool it runs against):
// a skip in a developer's run, a failure when peers are required. Stream the reason into it:
//   if (!cli) VELMIRA_MISSING_PEER() << "the pinned Codex CLI is not installed";
#define VELMIRA_MISSING_PEER()                                                                   \
  return GTEST_MESSAGE_(                                                                         \
      ::velmira::testing::peersRequired() ? "A required peer is missing (VELMIRA_REQUIRE_PEERS)" \
                                          : "Skipped",                                           \
      ::velmira::testing::peersRequired() ? ::testing::TestPartResult::kFatalFailure             \
                                          : ::testing::TestPartResult::kSkip)
