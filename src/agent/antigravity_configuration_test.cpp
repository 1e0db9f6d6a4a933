/*
 * Tests of AntigravityConfiguration and of edit(), run against real files in a temporary folder.
 * The fixture points the configuration folder into that folder through the bundle's info key, and
 * builds a fresh configuration on each call, so that changed info takes effect. Each test installs
 * or removes the rules file or the MCP entry and then checks the bytes, file modes and
 * user-default baselines on disk. Some tests rewrite the file from a second thread while an edit
 * runs, to show that another program's servers survive a rewrite met half done.
 * ARewriteInPlaceMetHalfDoneIsReadAgain and AProgramRewritingInPlaceKeepsItsServers depend on
 * thread timing.
 */
#include "agent/antigravity_configuration.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "agent/antigravity_files.h"
#include "common/app_identity.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/unique_fd.h"
#include "testing/platform/fakes.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"

namespace velmira {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Turns the outcome of `run` into one comparable string. A DesktopError gives "name/message", any
// other std::exception gives "other", and no exception gives "none". Exceptions that are not
// std::exception still propagate.
std::string errorOf(const std::function<void()>& run) {
  try {
    run();
  } catch (const DesktopError& error) {
    return error.name() + "/" + error.message();
  } catch (const std::exception&) {
    return "other";
  }
  return "none";
}

// lstat reports on a link itself, not its target. The mask keeps the permission and special bits,
// so a file written with 0600 compares as 0600u. A failed lstat leaves the zeroed struct and gives
// 0.
mode_t permissionsOf(const fs::path& file) {
  struct stat info {};
  ::lstat(file.c_str(), &info);
  return info.st_mode & 07777;
}

class ConfigurationTest : public ::testing::Test {
 protected:
  // canonical() removes any link from the temporary folder's path, so the folders below `base`
  // pass the link refusals that LinksFifosAndMissingWorkspaces and AHomeReachedThroughALink
  // exercise.
  ConfigurationTest() : base(fs::canonical(dir.path())) {
    // Redirects the configuration folder into the temporary folder, so that no test reads or
    // writes the user's real one.
    bundle.info["VelmiraAntigravityConfigDirectory"] = (base / "config").string();
    bridge = {base / "Agent/bin/velmira-antigravity-mcp", base / "Agent/bin",
              "/tmp/velmira-agent-1-abc/antigravity.sock"};
    fs::create_directories(base / "w");
  }
  // Each call constructs a new configuration, which reads "VelmiraAntigravityServer" again. That
  // is why the cases at the end of RulesTextsAndServerNames can change bundle.info between calls.
  AntigravityConfiguration configuration() { return {defaults, bundle, base / "home"}; }
  fs::path mcpFile() const { return base / "config/mcp_config.json"; }
  fs::path rulesFile() const { return base / "w/.agents/rules/velmira.md"; }
  // Exactly the entry that transform() builds for a fresh install: the tool executable, the
  // current socket arguments and the two eager tools.
  json ownEntry() const {
    return {{"command", bridge.toolExecutable.string()},
            {"args",
             {"--socket", bridge.socketPath, "--tools",
              (bridge.bin / "antigravity-tools.json").string()}},
            {"tools",
             {{"velmira_connections", {{"eager", true}}}, {"velmira_connect", {{"eager", true}}}}}};
  }

  // A server of another program, which every edit must leave as it is.
  const json otherServer = {{"command", "/usr/bin/other-mcp"}, {"args", {"--stdio"}}};
  testing::TempDir dir;
  fs::path base;
  testing::FakeUserDefaults defaults;
  testing::FakeBundleInfo bundle;
  AntigravityBridge bridge;
};

TEST_F(ConfigurationTest, RulesTextsAndServerNames) {
  auto config = configuration();
  EXPECT_EQ(config.server(), "velmira_antigravity");
  EXPECT_EQ(config.formerServerNames(), std::vector<std::string>{"velmira_desktop"});
  // The fixed pieces have their documented lengths: 68 + id + 28 + server + 645 + line feed,
  // and 68 + id + 40 + name + 548 + line feed for the earlier form.
  const std::string text = config.rulesText("P");
  // The id "P" counts 1 and "velmira_antigravity" counts 19.
  EXPECT_EQ(text.size(), 68u + 1 + 28 + 19 + 645 + 1);
  EXPECT_TRUE(
      text.starts_with("---\ntrigger: always_on\n---\nThis workspace uses Velmira project "
                       "host-P. Discover the tools on the velmira_antigravity MCP server"));
  const auto earlier = config.earlierRulesTexts("P");
  // One earlier text for the current name and one for its only former name, velmira_desktop.
  ASSERT_EQ(earlier.size(), 2u);
  for (const auto& name : {"velmira_antigravity", "velmira_desktop"}) {
    const std::string middle =
        std::string("host-P. For a task in this workspace, use the ") + name + " tools.\n";
    const auto found = std::find_if(earlier.begin(), earlier.end(), [&](const std::string& t) {
      // The middle starts with "host-", the last 5 characters of the first piece, so it is found
      // at 68 - 5 = 63.
      return t.find(middle) == 68 - 5 && t.size() == 68 + 1 + 40 + std::strlen(name) + 548 + 1;
    });
    EXPECT_NE(found, earlier.end()) << name;
  }

  struct Case {
    std::string server;
    std::vector<std::string> former;
  } cases[] = {{"velmira_antigravity_test_x1", {"velmira_test_x1", "velmira_acceptance"}},
               {"velmira_acceptance", {}},
               {"velmira_desktop", {"velmira_acceptance"}}};
  // Cover renaming of the test prefix, a server that equals "velmira_acceptance" and so has no
  // former names, and a non-default "velmira_desktop".
  for (const auto& c : cases) {
    bundle.info["VelmiraAntigravityServer"] = c.server;
    EXPECT_EQ(configuration().formerServerNames(), c.former) << c.server;
  }
}

TEST_F(ConfigurationTest, RulesFileInstallAndRemoval) {
  auto config = configuration();
  config.configure(base / "w", "p1", true);
  EXPECT_EQ(testing::readFile(rulesFile()), config.rulesText("p1"));
  // The rules file is created readable and writable by its owner only.
  EXPECT_EQ(permissionsOf(rulesFile()), 0600u);
  config.configure(base / "w", "p1", true);  // unchanged
  config.configure(base / "w", "p1", false);
  EXPECT_FALSE(fs::exists(rulesFile()));
  EXPECT_TRUE(fs::is_directory(base / "w/.agents/rules"));  // folders are never removed

  // An earlier text under a former name is replaced on install and deleted on removal.
  for (bool install : {true, false}) {
    // rbegin() picks the velmira_desktop form, because 'd' sorts after 'a' at the first place the
    // two texts differ.
    testing::writeFile(rulesFile(), *config.earlierRulesTexts("p1").rbegin());
    config.configure(base / "w", "p1", install);
    // Installing replaces the earlier text with the current one. Removing deletes the file.
    EXPECT_EQ(fs::exists(rulesFile()), install);
  }

  // Foreign text: install refuses, removal keeps it.
  testing::writeFile(rulesFile(), config.rulesText("p1") + "\n");
  EXPECT_EQ(errorOf([&] { config.configure(base / "w", "p1", true); }),
            "InvalidStateError/WORKSPACE_CONFIG_CONFLICT");
  config.configure(base / "w", "p1", false);
  EXPECT_EQ(testing::readFile(rulesFile()), config.rulesText("p1") + "\n");

  // Removal where ".agents/rules" is missing creates nothing.
  fs::create_directories(base / "v");
  // workspaceFile() is asked without creation on removal, so the missing folders stay missing.
  config.configure(base / "v", "p1", false);
  EXPECT_FALSE(fs::exists(base / "v/.agents"));
}

TEST_F(ConfigurationTest, LinksFifosAndMissingWorkspaces) {
  auto config = configuration();
  // A workspace given through a link is refused just like a missing one.
  fs::create_directory_symlink(base / "w", base / "link");
  EXPECT_EQ(errorOf([&] { config.configure(base / "link", "p", true); }),
            "NotFoundError/WORKSPACE_UNAVAILABLE");
  EXPECT_EQ(errorOf([&] { config.configure(base / "gone", "p", true); }),
            "NotFoundError/WORKSPACE_UNAVAILABLE");

  fs::create_directories(base / "x");
  // ".agents" being a link into another folder is refused with a generic NotAllowedError.
  fs::create_directory_symlink(base / "w", base / "x/.agents");
  EXPECT_EQ(errorOf([&] { config.configure(base / "x", "p", true); }),
            "NotAllowedError/Velmira could not complete the operation.");

  fs::create_directories(base / "w/.agents/rules");
  testing::writeFile(base / "elsewhere.md", config.rulesText("p"));
  // Even on removal, a rules file that is a link is refused, and its target survives.
  fs::create_symlink(base / "elsewhere.md", rulesFile());
  EXPECT_EQ(errorOf([&] { config.configure(base / "w", "p", false); }),
            "NotAllowedError/Velmira could not complete the operation.");
  EXPECT_TRUE(fs::exists(base / "elsewhere.md"));

  // A FIFO in place of the file is refused without blocking.
  fs::remove(rulesFile());
  // A FIFO would block a plain open for reading. The refusal shows the code does not wait on it.
  ASSERT_EQ(::mkfifo(rulesFile().c_str(), 0600), 0);
  EXPECT_EQ(errorOf([&] { config.configure(base / "w", "p", true); }),
            "NotAllowedError/Velmira could not complete the operation.");
}

// A home reached through a link (/home -> /var/home), as the application constructs the
// configuration: the default folder is made and written below the real home, while a ~/.gemini
// that is itself a link is refused and nothing is made through it.
TEST_F(ConfigurationTest, AHomeReachedThroughALink) {
  fs::create_directories(base / "var/home/u");
  fs::create_directory_symlink(base / "var/home", base / "home");
  testing::ScopedEnvironment home("HOME", (base / "home/u").c_str());
  bundle.info.erase("VelmiraAntigravityConfigDirectory");
  // homeFolder() reads HOME, which here passes through the link "home" -> "var/home". The expected
  // configuration folder below shows the link resolved.
  AntigravityConfiguration config(defaults, bundle, homeFolder());
  EXPECT_EQ(config.configDirectory(), base / "var/home/u/.gemini/config");
  config.registerServer(bridge, true);
  const auto written =
      parseJson(testing::readFile(base / "var/home/u/.gemini/config/mcp_config.json"));
  ASSERT_TRUE(written);
  EXPECT_EQ((*written)["mcpServers"]["velmira_antigravity"], ownEntry());

  fs::remove_all(base / "var/home/u/.gemini");
  fs::create_directory(base / "dotfiles");
  // Now ".gemini" itself is a link. Install must refuse before creating "config" inside the link's
  // target, so "dotfiles" stays empty.
  fs::create_directory_symlink(base / "dotfiles", base / "var/home/u/.gemini");
  EXPECT_EQ(errorOf([&] { config.registerServer(bridge, true); }),
            "NotFoundError/WORKSPACE_UNAVAILABLE");
  EXPECT_TRUE(fs::is_empty(base / "dotfiles"));
}

TEST_F(ConfigurationTest, EditCapsAtFourMebibytes) {
  fs::create_directories(base / "config");
  // "{}" plus 4,194,302 spaces is exactly 4,194,304 bytes, or 4 MiB, which is still accepted. One
  // more byte is refused.
  testing::writeFile(mcpFile(), "{}" + std::string(4'194'302, ' '));
  auto config = configuration();
  config.registerServer(bridge, true);
  EXPECT_TRUE(parseJson(testing::readFile(mcpFile()))->contains("mcpServers"));
  testing::writeFile(mcpFile(), "{}" + std::string(4'194'303, ' '));
  EXPECT_EQ(errorOf([&] { config.registerServer(bridge, true); }),
            "NotAllowedError/Velmira could not complete the operation.");
}

TEST_F(ConfigurationTest, McpEntryWithoutFileAndBaselines) {
  struct Case {
    std::optional<std::string> before;
    std::string baseline;
  } cases[] = {{std::nullopt, "absent"}, {"", "empty"}, {"{}", "object"}};
  for (const auto& c : cases) {
    fs::remove_all(base / "config");
    defaults.values.clear();
    if (c.before) {
      fs::create_directories(base / "config");
      testing::writeFile(mcpFile(), *c.before);
    }
    auto config = configuration();
    config.registerServer(bridge, true);
    const std::string written = testing::readFile(mcpFile());
    // The written file is the pretty, key-sorted form holding only this application's entry.
    EXPECT_EQ(written, jsonPrettySorted({{"mcpServers", {{"velmira_antigravity", ownEntry()}}}}));
    // Paths in the arguments are written without escaping '/' as "\/".
    EXPECT_EQ(written.find("\\/"), std::string::npos);
    EXPECT_EQ(defaults.values.at("AntigravityConfigBaseline.velmira_antigravity"), c.baseline);
    // Removal restores the exact earlier state: the same bytes, or no file at all.
    config.registerServer(bridge, false);
    if (c.before) {
      EXPECT_EQ(testing::readFile(mcpFile()), *c.before);
    } else {
      EXPECT_FALSE(fs::exists(mcpFile()));
    }
  }
}

TEST_F(ConfigurationTest, OtherServersAndFileModeAreKept) {
  fs::create_directories(base / "config");
  const json other = {{"command", "/usr/bin/other"}, {"env", {{"TOKEN", "secret"}}}};
  // The file already has content, with another server and a top-level member, so install records
  // no baseline.
  testing::writeFile(mcpFile(), json{{"mcpServers", {{"other", other}}}, {"theme", 1}}.dump());
  ::chmod(mcpFile().c_str(), 0600);
  auto config = configuration();
  config.registerServer(bridge, true);
  EXPECT_EQ(permissionsOf(mcpFile()), 0600u);
  EXPECT_FALSE(defaults.values.contains("AntigravityConfigBaseline.velmira_antigravity"));
  // After removal, only the other server and "theme" remain.
  config.registerServer(bridge, false);
  EXPECT_EQ(*parseJson(testing::readFile(mcpFile())),
            (json{{"mcpServers", {{"other", other}}}, {"theme", 1}}));
  EXPECT_EQ(permissionsOf(mcpFile()), 0600u);

  ::chmod(mcpFile().c_str(), 0644);
  config.registerServer(bridge, true);
  EXPECT_EQ(permissionsOf(mcpFile()), 0644u);
}

TEST_F(ConfigurationTest, NumbersAreKeptAsTheUserWroteThem) {
  fs::create_directories(base / "config");
  // Numbers nlohmann cannot hold exactly, or would write another way; a text that looks like a
  // kept number stays a text.
  const std::string numbers[] = {"12345678901234567890123",
                                 "-0.0",
                                 "-0",
                                 "1.50",
                                 "1E2",
                                 "18446744073709551616",
                                 "0.1000000000000000055511151231257827",
                                 "-9223372036854775809",
                                 "7"};
  // The label looks like a placeholder and contains one '#'. The marker therefore uses "##" and
  // the label stays a string.
  std::string other = "{\"command\": \"/usr/bin/other\", \"label\": \"velmira-number-#-0\"";
  for (std::size_t i = 0; i < std::size(numbers); ++i) {
    other += ", \"n" + std::to_string(i) + "\": " + numbers[i];
  }
  other += ", \"list\": [" + std::string(numbers[0]) + ", " + numbers[1] + "]}";
  // "scale" is a top-level number outside "mcpServers". It must be kept as written too.
  testing::writeFile(mcpFile(), "{\"mcpServers\": {\"other\": " + other + "}, \"scale\": 2.50}");
  auto config = configuration();
  for (const bool install : {true, false}) {
    config.registerServer(bridge, install);
    const std::string written = testing::readFile(mcpFile());
    for (std::size_t i = 0; i < std::size(numbers); ++i) {
      // Members appear in the form `"nN" : text`, the separator that the pretty writer puts
      // between key and value.
      const std::string member = "\"n" + std::to_string(i) + "\" : " + numbers[i];
      const auto at = written.find(member);
      ASSERT_NE(at, std::string::npos) << numbers[i] << "\n" << written;
      // The character after the number must be a comma or a line feed. That proves the whole
      // original text came back, not just a prefix of it.
      EXPECT_TRUE(written[at + member.size()] == ',' || written[at + member.size()] == '\n');
    }
    EXPECT_NE(written.find("\"scale\" : 2.50"), std::string::npos) << written;
    // The first number is also the first element of "list", so array elements are restored as
    // well.
    EXPECT_NE(written.find("12345678901234567890123,\n"), std::string::npos) << written;
    EXPECT_NE(written.find("\"label\" : \"velmira-number-#-0\""), std::string::npos) << written;
    EXPECT_EQ(parseJsonObject(written)->at("mcpServers").contains("velmira_antigravity"), install);
  }
}

TEST_F(ConfigurationTest, ForeignDisabledAndFormerEntries) {
  fs::create_directories(base / "config");
  auto config = configuration();

  // A foreign entry under the name: install refuses, removal leaves the file as it is.
  json foreign = ownEntry();
  // args[1] is the socket path. A different socket makes the entry foreign.
  foreign["args"][1] = "/tmp/other.sock";
  const std::string foreignText = json{{"mcpServers", {{"velmira_antigravity", foreign}}}}.dump();
  testing::writeFile(mcpFile(), foreignText);
  EXPECT_EQ(errorOf([&] { config.registerServer(bridge, true); }),
            "InvalidStateError/WORKSPACE_CONFIG_CONFLICT");
  config.registerServer(bridge, false);
  EXPECT_EQ(testing::readFile(mcpFile()), foreignText);

  // Turned off by the user: the entry keeps "disabled" and install reports it.
  json disabled = ownEntry();
  disabled["disabled"] = true;
  // The other command path still counts as owned. Install switches it to the tool executable,
  // keeps "disabled", and reports the error only after writing.
  disabled["command"] = (bridge.bin / "velmira-project-mcp").string();
  testing::writeFile(mcpFile(), json{{"mcpServers", {{"velmira_antigravity", disabled}}}}.dump());
  EXPECT_EQ(errorOf([&] { config.registerServer(bridge, true); }),
            "NotAllowedError/ANTIGRAVITY_DISABLED");
  const json written = *parseJson(testing::readFile(mcpFile()));
  EXPECT_EQ(written["mcpServers"]["velmira_antigravity"]["disabled"], true);
  EXPECT_EQ(written["mcpServers"]["velmira_antigravity"]["command"],
            bridge.toolExecutable.string());

  // A former entry moves under the current name with the current command and its baseline.
  json former = ownEntry();
  former["command"] = (bridge.bin / "velmira-project-mcp").string();
  testing::writeFile(mcpFile(), json{{"mcpServers", {{"velmira_desktop", former}}}}.dump());
  // The former name's baseline passes to the current name, and removal then uses it to write "{}".
  defaults.values["AntigravityConfigBaseline.velmira_desktop"] = "object";
  config.registerServer(bridge, true);
  EXPECT_EQ(*parseJson(testing::readFile(mcpFile())),
            (json{{"mcpServers", {{"velmira_antigravity", ownEntry()}}}}));
  EXPECT_EQ(defaults.values.at("AntigravityConfigBaseline.velmira_antigravity"), "object");
  config.registerServer(bridge, false);
  EXPECT_EQ(testing::readFile(mcpFile()), "{}");
}

// An entry an earlier version wrote with the socket where it had it is this application's own:
// install points it at the current socket, keeping what the user set in it; removal removes it.
// Any other socket path stays foreign.
TEST_F(ConfigurationTest, AnEntryNamingTheFormerSocketIsRewritten) {
  fs::create_directories(base / "config");
  auto config = configuration();
  bridge.formerSocketPaths = {"/tmp/velmira-agent-0-0123456789ab/antigravity.sock"};
  json earlier = ownEntry();
  earlier["args"][1] = bridge.formerSocketPaths.front();
  // A member the user added to the entry. It must survive the repointing.
  earlier["tools"]["velmira_provide"] = {{"eager", false}};
  // The same earlier entry is repointed whether it sits under the current name or the former name.
  for (const char* name : {"velmira_antigravity", "velmira_desktop"}) {
    SCOPED_TRACE(name);
    testing::writeFile(mcpFile(), json{{"mcpServers", {{name, earlier}}}}.dump());
    ASSERT_NO_THROW(config.registerServer(bridge, true));
    json expected = ownEntry();
    expected["tools"] = earlier["tools"];
    EXPECT_EQ(*parseJson(testing::readFile(mcpFile())),
              (json{{"mcpServers", {{"velmira_antigravity", expected}}}}));
  }
  testing::writeFile(mcpFile(), json{{"mcpServers", {{"velmira_antigravity", earlier}}}}.dump());
  config.registerServer(bridge, false);
  // Removal wrote no baseline in this test, so the file keeps an empty "mcpServers" object.
  EXPECT_EQ(*parseJson(testing::readFile(mcpFile())), (json{{"mcpServers", json::object()}}));

  json other = earlier;
  // Neither the current socket nor a listed former one, so the entry stays foreign.
  other["args"][1] = "/tmp/velmira-agent-0-ffffffffffff/antigravity.sock";
  testing::writeFile(mcpFile(), json{{"mcpServers", {{"velmira_antigravity", other}}}}.dump());
  EXPECT_EQ(errorOf([&] { config.registerServer(bridge, true); }),
            "InvalidStateError/WORKSPACE_CONFIG_CONFLICT");
}

TEST_F(ConfigurationTest, DamagedFiles) {
  fs::create_directories(base / "config");
  auto config = configuration();
  // An array and a non-object "mcpServers" are DataErrors. Text that is not JSON fails with an
  // exception that is no DesktopError.
  for (const auto& [content, expected] : std::vector<std::pair<std::string, std::string>>{
           {"[]", "DataError/Velmira could not complete the operation."},
           {"{\"mcpServers\": 1}", "DataError/Velmira could not complete the operation."},
           {"{not json", "other"}}) {
    testing::writeFile(mcpFile(), content);
    EXPECT_EQ(errorOf([&] { config.registerServer(bridge, true); }), expected) << content;
    // Every refusal leaves the file byte for byte as it was.
    EXPECT_EQ(testing::readFile(mcpFile()), content);
  }
}

// Antigravity rewrites mcp_config.json in place: it truncates the file, then writes it. An edit
// that meets the file in between, empty or half written, waits for the rest, keeps the other
// program's servers and takes no baseline from the empty file.
TEST_F(ConfigurationTest, ARewriteInPlaceMetHalfDoneIsReadAgain) {
  fs::create_directories(base / "config");
  const std::string theirs = jsonPrettySorted({{"mcpServers", {{"other", otherServer}}}});
  // The rewrite is met once with the file still empty (cut 0) and once with it half written.
  for (const std::size_t cut : {std::size_t{0}, theirs.size() / 2}) {
    testing::writeFile(mcpFile(), theirs);
    defaults.values.clear();
    // Opening with O_TRUNC empties the file. The descriptor stays open so the writer thread can
    // finish the rest.
    const UniqueFd fd(::open(mcpFile().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    ASSERT_TRUE(fd);
    writeAll(fd.get(), std::string_view(theirs).substr(0, cut));
    std::thread writer([&] {
      // The rest arrives 2 ms later, while registerServer runs. The edit has to wait for complete
      // content.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      writeAll(fd.get(), std::string_view(theirs).substr(cut));
    });
    EXPECT_EQ(errorOf([&] { configuration().registerServer(bridge, true); }), "none") << cut;
    writer.join();
    const auto written = parseJsonObject(testing::readFile(mcpFile()));
    ASSERT_TRUE(written) << cut;
    EXPECT_EQ((*written)["mcpServers"]["other"], otherServer) << cut;
    EXPECT_EQ((*written)["mcpServers"]["velmira_antigravity"], ownEntry()) << cut;
    // The empty file met during the rewrite must not be taken as the state before install.
    EXPECT_FALSE(defaults.values.contains("AntigravityConfigBaseline.velmira_antigravity"));
  }
}

// Within one edit, a later read that lacks another program's server which the first read held
// is no content to write back; this application's own entries may go.
TEST_F(ConfigurationTest, AReadThatLostAServerOfTheFirstIsUnsettled) {
  auto config = configuration();
  bool disabled = false;
  std::optional<std::set<std::string>> first;
  const json former = {{"command", (bridge.bin / "velmira-project-mcp").string()},
                       {"args", ownEntry()["args"]}};
  const json both = {
      {"mcpServers", {{"a", otherServer}, {"b", otherServer}, {"velmira_desktop", former}}}};
  // The first call of this edit records the three names it read.
  EXPECT_TRUE(config.transform(both.dump(), bridge, true, disabled, &first));
  EXPECT_EQ(first, (std::set<std::string>{"a", "b", "velmira_desktop"}));
  const json withoutOwn = {{"mcpServers", {{"a", otherServer}, {"b", otherServer}}}};
  // A later read without the former entry velmira_desktop is accepted, because this application's
  // own entries may go.
  EXPECT_TRUE(config.transform(withoutOwn.dump(), bridge, true, disabled, &first));
  const json withoutB = {{"mcpServers", {{"a", otherServer}}}};
  // Missing "b", a server of another program, makes the content unsettled.
  EXPECT_THROW(config.transform(withoutB.dump(), bridge, true, disabled, &first), UnsettledContent);
  // Without `first`, the call is treated as a new edit, and nothing is compared.
  EXPECT_TRUE(config.transform(withoutB.dump(), bridge, true, disabled));  // another edit
}

// The same against a program that keeps rewriting the file in place: whenever the file holds
// this application's entry (only its edit writes that), it holds the other program's too.
TEST_F(ConfigurationTest, AProgramRewritingInPlaceKeepsItsServers) {
  fs::create_directories(base / "config");
  const std::string theirs = jsonPrettySorted({{"mcpServers", {{"other", otherServer}}}});
  testing::writeFile(mcpFile(), theirs);
  std::atomic<bool> stop = false;
  std::thread writer([&] {
    while (!stop) {
      {
        // Each pass truncates the file, waits 300 µs with it empty, then writes it in full. Edits
        // therefore often meet it empty.
        const UniqueFd fd(::open(mcpFile().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        if (fd) writeAll(fd.get(), theirs);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  });
  for (int edit = 0; edit < 20; ++edit) {
    try {
      // Edits that meet the file changing too often fail with a DesktopError and write nothing.
      // Only the file's state afterwards is checked.
      configuration().registerServer(bridge, true);
    } catch (const DesktopError&) {
      // The file kept changing: nothing was written.
    }
    const std::string now = testing::readFile(mcpFile());
    // This application's entry is found only when an edit wrote it, and that edit must have kept
    // the other server.
    if (now.find("velmira_antigravity") != std::string::npos) {
      EXPECT_NE(now.find(otherServer["command"].get<std::string>()), std::string::npos) << now;
    }
  }
  stop = true;
  writer.join();
}

TEST(Edit, ChangeBetweenReadAndWriteIsReadAgain) {
  testing::TempDir dir;
  const fs::path file = fs::canonical(dir.path()) / "f";
  testing::writeFile(file, "one");
  int calls = 0;
  // The first call changes the file behind the edit's back and returns "lost". edit() notices the
  // change and calls again with the new content.
  edit(file, [&](const std::optional<std::string>& current) -> std::optional<std::string> {
    if (++calls == 1) {
      testing::writeFile(file, "two, written meanwhile");
      return "lost";
    }
    return *current + " and mine";
  });
  // Exactly one extra call. The second result is built on the text written in between.
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(testing::readFile(file), "two, written meanwhile and mine");
}

// Another program's texts may hold escaped quotes; the scan that keeps the numbers as written
// steps over them, so a quote inside a text neither hides a number nor makes one of its digits.
TEST_F(ConfigurationTest, EscapedQuotesInAnotherServersTexts) {
  fs::create_directories(base / "config");
  // The label holds escaped quotes around a 7, and the path ends in an escaped backslash just
  // before its closing quote. Both must pass the number scan unharmed.
  const std::string original =
      R"({"mcpServers": {"other": {"command": "/usr/bin/other", "label": "say \"7 up\"",)"
      R"( "path": "C:\\dir\\", "retries": 1.50}}, "scale": 2.50})";
  testing::writeFile(mcpFile(), original);
  auto config = configuration();
  for (const bool install : {true, false}) {
    ASSERT_EQ(errorOf([&] { config.registerServer(bridge, install); }), "none") << install;
    const std::string written = testing::readFile(mcpFile());
    // 1.50 comes back as written, not as 1.5.
    EXPECT_NE(written.find("\"retries\" : 1.50"), std::string::npos) << written;
    EXPECT_NE(written.find("\"scale\" : 2.50"), std::string::npos) << written;
    EXPECT_EQ(parseJsonObject(written)->at("mcpServers").contains("velmira_antigravity"), install);
  }
  // After install and removal, the file has the same JSON value as the original.
  EXPECT_EQ(*parseJson(testing::readFile(mcpFile())), *parseJson(original));
}

}  // namespace
}  // namespace velmira
