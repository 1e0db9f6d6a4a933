#include "companion/tavik_codex_launch.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/text.h"

namespace velmira {
namespace {

std::string jsonPath(const std::filesystem::path& path) {
  if (!isValidUtf8(path.native())) throw std::invalid_argument("path is not UTF-8");
  return jsonCompact(nlohmann::json(path.native()));
}

}  // namespace

std::vector<std::string> codexArguments(const std::filesystem::path& helper,
                                        const std::filesystem::path& contextFile) {
  std::vector<std::string> args;
  args.reserve(61);
  const auto override = [&args](std::string value) {
    args.emplace_back("-c");
    args.push_back(std::move(value));
  };
  for (const auto feature : kCodexDisabledFeatures)
    override("features." + std::string(feature) + "=false");
  override("features.skip_host_skill_discovery=true");
  override(R"(cli_auth_credentials_store="keyring")");
  override(R"(forced_login_method="chatgpt")");
  override("project_doc_max_bytes=0");
  override(R"(web_search="disabled")");
  override("mcp_servers.tavik.command=" + jsonPath(helper));
  override("mcp_servers.tavik.args=[\"--creation-context\"," + jsonPath(contextFile) + "]");
  override("mcp_servers.tavik.required=true");
  args.emplace_back("app-server");
  return args;
}

std::map<std::string, std::string> passedEnvironment() {
  std::map<std::string, std::string> passed;
  for (const auto name : kCodexPassedVariables) {
    const std::string key(name);
    if (const char* value = std::getenv(key.c_str())) passed[key] = value;
  }
  return passed;
}

std::map<std::string, std::string> codexEnvironment(
    const std::filesystem::path& executable, const std::filesystem::path& codexHome,
    const std::filesystem::path& userHome, const std::map<std::string, std::string>& passed) {
  std::map<std::string, std::string> env{
      {"PATH", executable.parent_path().native() +
                   ":/opt/homebrew/bin:/usr/local/bin:" + "/usr/bin:/bin:/usr/sbin:/sbin"},
      {"CODEX_HOME", codexHome.native()},
      {"HOME", userHome.native()},
      {"LANG", "en_US.UTF-8"},
  };
  for (const auto name : kCodexPassedVariables) {
    const auto found = passed.find(std::string(name));
    if (found != passed.end()) env.insert(*found);
  }
  return env;
}

}  // namespace velmira
