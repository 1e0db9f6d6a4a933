// The engine's launch of its Codex child, against the scripted fake app-server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "companion/companion_texts.h"
#include "companion/tavik_codex_launch.h"
#include "testing/companion/tavik_codex_engine_fixture.h"

namespace velmira {
namespace {

using nlohmann::json;
namespace text = companion_text;

struct LaunchTest : testing::EngineFixture {};

unsigned permissionsOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

TEST_F(LaunchTest, TheChildGetsTheFixedCommandLineEnvironmentFolderAndHandshake) {
  scenario({{"methods", {{"account/read", {{"result", testing::kChatGPTAccount}}}}}});
  makeEngine();
  engine->connect();
  ASSERT_TRUE(reach("connected"));

  const auto started = starts();
  ASSERT_EQ(started.size(), 1u);
  std::vector<std::string> argv = {codex->native()};
  for (const auto& a : codexArguments(helper, root / "request" / "context.json")) argv.push_back(a);
  EXPECT_EQ(started[0]["argv"], json(argv));
  EXPECT_EQ(started[0]["env"],
            (json{{"PATH", codex->parent_path().native() +
                               ":/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin"},
                  {"CODEX_HOME", accountHome.native()},
                  {"HOME", "/home/tester"},
                  {"LANG", "en_US.UTF-8"},
                  {"TMPDIR", "/tmp/passed"}}));
  EXPECT_EQ(started[0]["cwd"], (root / "request").native());
  EXPECT_EQ(permissionsOf(root), 0700u);
  EXPECT_EQ(permissionsOf(root / "request"), 0700u);

  const auto received = messages();
  ASSERT_GE(received.size(), 3u);
  EXPECT_EQ(
      received[0],
      (json{
          {"id", 1},
          {"method", "initialize"},
          {"params",
           {{"clientInfo", {{"name", "tavik"}, {"title", "Tavik"}, {"version", "2026.09.17"}}}}}}));
  EXPECT_EQ(received[1], (json{{"method", "initialized"}}));
  EXPECT_EQ(received[2],
            (json{{"id", 2}, {"method", "account/read"}, {"params", {{"refreshToken", true}}}}));
}

TEST_F(LaunchTest, ARunningChildIsReused) {
  scenario({{"methods", {{"account/read", {{"result", testing::kChatGPTAccount}}}}}});
  makeEngine();
  engine->connect();
  ASSERT_TRUE(reach("connected"));
  const auto first = engine->link();
  engine->connect();
  ASSERT_TRUE(pump([&] { return sent("account/read").size() == 2; }));
  ASSERT_TRUE(reach("connected"));
  EXPECT_EQ(engine->link(), first);
  EXPECT_EQ(starts().size(), 1u);
  EXPECT_EQ(sent("account/read")[1]["id"], 3);
}

TEST_F(LaunchTest, LaunchRefusals) {
  const struct {
    bool codexFound;
    bool helperExecutable;
    std::string_view detail;
  } cases[] = {
      {false, true, text::kNoCodex},
      {true, false, text::kMissingHelper},
  };
  for (const auto& c : cases) {
    if (!c.codexFound) codex.reset();
    ::chmod(helper.c_str(), c.helperExecutable ? 0755 : 0644);
    makeEngine();
    engine->connect();
    EXPECT_EQ(phase(), "failed");
    EXPECT_EQ(detail(), c.detail);
    EXPECT_FALSE(engine->link());
    EXPECT_TRUE(starts().empty());
    finishEngine();
    codex = testing::fakeAppServerPath();
  }
}

TEST_F(LaunchTest, AFailedHandshakeTerminatesTheChild) {
  scenario({{"methods", {{"initialize", {{"error", {{"code", -32600}, {"message", "bad"}}}}}}},
            {"ignoreEof", true}});
  makeEngine();
  engine->connect();
  ASSERT_TRUE(reach("failed"));
  EXPECT_EQ(detail(), text::kLinkRefused);
  EXPECT_FALSE(engine->link());
  const int pid = starts().at(0)["pid"];
  EXPECT_TRUE(pump([&] { return childGone(pid); }));
}

}  // namespace
}  // namespace velmira
