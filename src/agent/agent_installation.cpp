#include "agent/agent_installation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <set>
#include <string_view>
#include <vector>

#include "agent/agent_files.h"
#include "agent/codex_plugin_registration.h"
#include "common/unique_fd.h"

namespace velmira {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

using codex_plugin::kMarketplaceList;
using codex_plugin::kMarketplaceName;
using codex_plugin::kPluginName;
constexpr std::string_view kPluginDescription =
    "Use the work plans and project resources in the connected Velmira desktop library.";
constexpr std::string_view kMcpServerName = "velmira_desktop";

// Pre-approved in the plugin, each under both prefixes.
constexpr std::array<std::string_view, 16> kApprovedTools = {
    "connections",   "status",          "global_plans", "read_global_plan",
    "connect",       "project_context", "sources",      "provide",
    "locate",        "read_skill_file", "claim_work",   "finish_work",
    "workflow_step", "record_outcome",  "audit",        "search_memories"};

struct BridgeFile {
  std::string_view source;  // in the bundle's Agent folder
  fs::path destination;
  mode_t mode;
};

// Only the bytes of an existing destination up to one past the source's size are read: more
// than that already differs.
bool holds(const fs::path& destination, const std::string& bytes) {
  try {
    const CappedRead read = readRegularFile(destination, bytes.size());
    return read.status == CappedRead::Status::read && read.bytes == bytes;
  } catch (const std::system_error&) {
    return false;  // unreadable counts as absent
  }
}

// The bundle is the application's own: a package may assemble it from links.
std::string readSource(const fs::path& file) {
  auto bytes = readWholeRegularFile(file, kMaximumBundleFileBytes, FinalLink::follow);
  if (!bytes) throw FileStepError(FileStep::open, ENOENT, file);
  return std::move(*bytes);
}

// Sets the mode of an unchanged destination through a descriptor of the item itself, so a
// link swapped in meanwhile is never followed.
void setMode(const fs::path& destination, mode_t mode) {
  auto fd = openNoFollow(destination);
  if (!fd) throwErrno(ENOENT, "open an installed file");
  if (::fchmod(fd->get(), mode) != 0) throwErrno("set an installed file's mode");
}

void install(const fs::path& agentFolder, const BridgeFile& file) {
  const std::string bytes = readSource(agentFolder / file.source);
  if (holds(file.destination, bytes)) {
    setMode(file.destination, file.mode);
  } else {
    replaceFile(file.destination, bytes, file.mode);
  }
}

void removeItem(int parent, const std::string& name);

// Removes from `folder` every item whose name is not in `keep`.
void removeAllBut(int folder, const std::set<std::string>& keep) {
  UniqueFd listing(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) throwErrno("open a plugin folder");
  DIR* stream = ::fdopendir(listing.get());
  if (stream == nullptr) throwErrno("list a plugin folder");
  listing.release();  // the stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string name = entry->d_name;
    if (name != "." && name != ".." && !keep.contains(name)) names.push_back(name);
  }
  const int error = errno;
  ::closedir(stream);
  if (error != 0) throwErrno(error, "list a plugin folder");
  for (const auto& name : names) removeItem(folder, name);
}

// Removes `name` from `parent`, a folder with all it holds. A link is removed itself, never
// followed: a folder is entered only through a descriptor opened without following one.
void removeItem(int parent, const std::string& name) {
  if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return;
  if (errno != EISDIR) throwErrno("remove a planted plugin file");
  UniqueFd folder(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throwErrno("open a planted plugin folder");
  removeAllBut(folder.get(), {});
  if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    throwErrno("remove a planted plugin folder");
  }
}

// Codex installs everything in the plugin folder as part of the plugin: it holds only the two
// files written here.
void keepOnlyPluginFiles(const fs::path& plugin) {
  UniqueFd folder(::open(plugin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) throwErrno("open the plugin folder");
  removeAllBut(folder.get(), {".codex-plugin", ".mcp.json"});
  UniqueFd manifest(
      ::openat(folder.get(), ".codex-plugin", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!manifest) throwErrno("open the plugin manifest folder");
  removeAllBut(manifest.get(), {"plugin.json"});
}

}  // namespace

CodexPluginFiles codexPluginFiles(const DesktopAgentPaths& paths, const std::string& version) {
  CodexPluginFiles files;
  files.plugin = {{"name", kPluginName},
                  {"version", version},
                  {"description", kPluginDescription},
                  {"mcpServers", "./.mcp.json"}};
  json tools = json::object();
  for (const auto tool : kApprovedTools) {
    tools["tavik_" + std::string(tool)] = {{"approval_mode", "approve"}};
    tools["velmira_" + std::string(tool)] = {{"approval_mode", "approve"}};
  }
  files.mcp = {
      {"mcpServers",
       {{kMcpServerName,
         {{"command", (paths.bin / "velmira-project-mcp").string()},
          {"args", {"--socket", paths.socketPath, "--tools", (paths.bin / "tools.json").string()}},
          {"default_tools_approval_mode", "prompt"},
          {"tools", tools}}}}}};
  files.marketplace = {
      {"name", kMarketplaceName},
      {"interface", {{"displayName", "Velmira Desktop"}}},
      {"plugins",
       {{{"name", kPluginName},
         {"source", {{"source", "local"}, {"path", "./plugin"}}},
         {"policy", {{"installation", "AVAILABLE"}, {"authentication", "ON_INSTALL"}}},
         {"category", "Productivity"}}}}};
  return files;
}

DesktopAgentInstallation::DesktopAgentInstallation(std::string pluginVersion,
                                                   MakeProjects makeProjects)
    : pluginVersion_(std::move(pluginVersion)), makeProjects_(std::move(makeProjects)) {}

Task<void> DesktopAgentInstallation::prepare(DesktopAgentPaths paths) {
  if (paths.antigravity) {
    prepareBridge(paths);
  } else {
    co_await preparePlugin(std::move(paths));
  }
}

void DesktopAgentInstallation::stop() {
  if (pluginInstaller_ != nullptr) pluginInstaller_->stop();
}

void DesktopAgentInstallation::prepareBridge(const DesktopAgentPaths& paths) {
  DesktopAgent::directory(paths.root);
  DesktopAgent::directory(paths.bin);
  const fs::path agentFolder = paths.resources / "Agent";
  std::vector<BridgeFile> files = {{"velmira-project-mcp", paths.toolExecutable, 0700},
                                   {"agent-tools.json", paths.bin / "tools.json", 0600}};
  if (paths.antigravity) {
    files.push_back({"antigravity-tools.json", paths.bin / "antigravity-tools.json", 0600});
  }
  for (const auto& file : files) install(agentFolder, file);
}

Task<void> DesktopAgentInstallation::preparePlugin(DesktopAgentPaths paths) {
  prepareBridge(paths);
  const fs::path marketplace = paths.root / "marketplace";
  const fs::path plugin = marketplace / "plugin";
  for (const auto& folder : {paths.bin, marketplace, marketplace / ".agents/plugins", plugin,
                             plugin / ".codex-plugin"}) {
    DesktopAgent::directory(folder);
  }
  keepOnlyPluginFiles(plugin);
  const CodexPluginFiles files = codexPluginFiles(paths, pluginVersion_);
  DesktopAgent::write(files.plugin, plugin / ".codex-plugin/plugin.json");
  DesktopAgent::write(files.mcp, plugin / ".mcp.json");
  DesktopAgent::write(files.marketplace, marketplace / kMarketplaceList);
  if (paths.hostDirectory) DesktopAgent::directory(*paths.hostDirectory);

  std::unique_ptr<CodexAppServer> client = makeProjects_();
  pluginInstaller_ = client.get();
  std::exception_ptr failure;
  try {
    std::optional<std::string> host;
    if (paths.hostDirectory) host = paths.hostDirectory->string();
    // Named first: GCC 12 destroys temporaries of a co_await operand twice.
    auto registration = registerCodexPlugin(*client, marketplace.string(), std::move(host));
    co_await std::move(registration);
  } catch (...) {
    failure = std::current_exception();
  }
  client->stop();
  if (pluginInstaller_ == client.get()) pluginInstaller_ = nullptr;
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velmira
