// The files Google Antigravity reads: the workspace rules file and the application's entry in
// its MCP configuration. Installing is undone precisely: only texts and entries this
// application writes are removed.
#include "agent/antigravity_configuration.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "agent/antigravity_files.h"
#include "common/desktop_error.h"
#include "common/json.h"
#include "common/paths.h"
#include "common/unique_fd.h"

namespace velmira {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kServerKey = "VelmiraAntigravityServer";
constexpr std::string_view kConfigDirectoryKey = "VelmiraAntigravityConfigDirectory";
constexpr std::string_view kBaselinePrefix = "AntigravityConfigBaseline.";
constexpr std::string_view kConfigConflict = "WORKSPACE_CONFIG_CONFLICT";
constexpr std::string_view kAntigravityDisabled = "ANTIGRAVITY_DISABLED";

constexpr std::string_view kRulesA =
    "---\ntrigger: always_on\n---\nThis workspace uses Velmira project host-";
constexpr std::string_view kRulesB = ". Discover the tools on the ";
constexpr std::string_view kRulesC =
    " MCP server by name.\nCall velmira_connections and velmira_global_plans. Read applicable "
    "global plans with velmira_read_global_plan. Then call velmira_connect with the actual "
    "workspace directory and this conversation ID.\nIf the host supplies no conversation ID, "
    "generate one UUID and reuse it throughout this chat.\nRead velmira_project_context and use "
    "velmira_provide to read the applicable plan sources before doing the task.\nFollow the "
    "project's rules, role assignments and order of work. Save the result and its source "
    "receipts with\nvelmira_record_outcome before answering. If the project is disabled or the "
    "tools have not loaded, report that.";
constexpr std::string_view kRulesD = ". For a task in this workspace, use the ";
constexpr std::string_view kRulesE =
    " tools.\nDiscover the current connection and bind with the actual workspace directory and "
    "the current conversation ID.\nIf the host supplies no conversation ID, generate one UUID for "
    "this chat and reuse it throughout the chat.\nRead the project context, then provide the "
    "applicable plan sources before doing the work. Follow the project's\nrules, role "
    "assignments and order of work. Save the actual result with its source receipts before "
    "answering.\nIf the connection is unavailable or the project is disabled, report that "
    "instead of using cached plans.";

json serverArgs(const AntigravityBridge& bridge, const std::string& socketPath) {
  return {"--socket", socketPath, "--tools", (bridge.bin / "antigravity-tools.json").string()};
}

json serverArgs(const AntigravityBridge& bridge) { return serverArgs(bridge, bridge.socketPath); }

// An entry this application wrote: one of its two command paths and exactly its arguments, or
// those an earlier version wrote with the socket where it had it.
bool owned(const json& entry, const AntigravityBridge& bridge) {
  if (!entry.is_object() || entry.empty()) return false;
  const std::string* path = jsonMember<std::string>(entry, "command");
  if (!path || (*path != bridge.toolExecutable.string() &&
                *path != (bridge.bin / "velmira-project-mcp").string())) {
    return false;
  }
  const json* args = jsonMember<json::array_t>(entry, "args");
  if (!args) return false;
  if (*args == serverArgs(bridge)) return true;
  return std::any_of(
      bridge.formerSocketPaths.begin(), bridge.formerSocketPaths.end(),
      [&](const std::string& former) { return *args == serverArgs(bridge, former); });
}

// The MCP file's numbers as the user wrote them: read into nlohmann's number types and written
// back, "12345678901234567890123" would become 1.2345678901234568e+22, "-0.0" 0 and "1.50" 1.5.
// Each number is read as a placeholder text instead and the written file gets the original text
// back in its place. No test of the entries looks at a number, and a placeholder fails every
// test that a number fails (it is never a Boolean, an object, or one of the expected texts).
class KeptNumbers {
 public:
  // `text` must be valid JSON, as parseJson accepted it; `parsed` is what it read.
  json read(std::string_view text, const json& parsed) {
    texts_ = numberTexts(text);
    // Longer than any run of '#' in the file's texts, so no text holds it.
    marker_ = "velmira-number-" + std::string(longestRun(parsed) + 1, '#') + "-";
    std::size_t next = 0;
    json value = json::parse(
        text.begin(), text.end(),
        [&](int, json::parse_event_t event, json& element) {
          if (event == json::parse_event_t::value && element.is_number()) {
            element = marker_ + std::to_string(next++);
          }
          return true;
        },
        /*allow_exceptions=*/false);
    // Cannot happen for a text the parser took; should it, the file is left as it is.
    if (value.is_discarded() || next != texts_.size()) {
      throw DesktopError(ErrorName::InvalidStateError, kConfigConflict);
    }
    return value;
  }

  std::string write(const json& value) const {
    const std::string text = jsonPrettySorted(value);
    if (texts_.empty()) return text;
    const std::string opening = "\"" + marker_;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(opening, from)) != std::string::npos;) {
      std::size_t end = at + opening.size(), index = 0;
      while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
        index = index * 10 + static_cast<std::size_t>(text[end++] - '0');
      }
      if (end >= text.size() || text[end] != '"' || index >= texts_.size()) {
        throw DesktopError(ErrorName::InvalidStateError, kConfigConflict);
      }
      out.append(text, from, at - from).append(texts_[index]);
      from = end + 1;
    }
    return out.append(text, from);
  }

 private:
  // The numbers of a valid JSON text in order: outside strings, a number is the only thing
  // that starts with '-' or a digit.
  static std::vector<std::string> numberTexts(std::string_view text) {
    std::vector<std::string> numbers;
    for (std::size_t i = 0; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        ++i;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        const std::size_t start = i;
        while (i < text.size() && std::strchr("0123456789+-.eE", text[i]) && text[i] != '\0') ++i;
        numbers.emplace_back(text.substr(start, i - start));
      } else {
        ++i;
      }
    }
    return numbers;
  }

  // The longest run of '#' in the keys and texts of `value`.
  static std::size_t longestRun(const json& value) {
    const auto runIn = [](const std::string& text) {
      std::size_t longest = 0, run = 0;
      for (const char c : text) longest = std::max(longest, run = c == '#' ? run + 1 : 0);
      return longest;
    };
    if (value.is_string()) return runIn(value.get_ref<const std::string&>());
    std::size_t longest = 0;
    if (value.is_array()) {
      for (const auto& element : value) longest = std::max(longest, longestRun(element));
    } else if (value.is_object()) {
      for (const auto& [key, element] : value.items()) {
        longest = std::max({longest, runIn(key), longestRun(element)});
      }
    }
    return longest;
  }

  std::string marker_;
  std::vector<std::string> texts_;
};

}  // namespace

AntigravityConfiguration::AntigravityConfiguration(UserDefaults& defaults, const BundleInfo& bundle,
                                                   fs::path home)
    : defaults_(defaults),
      bundle_(bundle),
      home_(std::move(home)),
      server_(bundle.string(std::string(kServerKey)).value_or(std::string(defaultServer))) {}

std::vector<std::string> AntigravityConfiguration::formerServerNames() const {
  if (server_ == defaultServer) return {"velmira_desktop"};
  std::string renamed = server_;
  const std::string from = "velmira_antigravity_test_";
  const std::string to = "velmira_test_";
  for (auto at = renamed.find(from); at != std::string::npos;
       at = renamed.find(from, at + to.size())) {
    renamed.replace(at, from.size(), to);
  }
  std::vector<std::string> names;
  for (const auto& name : {renamed, std::string("velmira_acceptance")}) {
    if (name != server_) names.push_back(name);
  }
  return names;
}

fs::path AntigravityConfiguration::configDirectory() const {
  if (auto folder = bundle_.string(std::string(kConfigDirectoryKey))) return *folder;
  return home_ / ".gemini/config";
}

std::string AntigravityConfiguration::rulesText(const std::string& id) const {
  return std::string(kRulesA) + id + std::string(kRulesB) + server_ + std::string(kRulesC) + "\n";
}

std::set<std::string> AntigravityConfiguration::earlierRulesTexts(const std::string& id) const {
  std::set<std::string> texts;
  std::vector<std::string> names = {server_};
  for (auto& name : formerServerNames()) names.push_back(std::move(name));
  for (const auto& name : names) {
    texts.insert(std::string(kRulesA) + id + std::string(kRulesD) + name + std::string(kRulesE) +
                 "\n");
  }
  return texts;
}

void AntigravityConfiguration::configure(const fs::path& workspace, const std::string& id,
                                         bool install) {
  const std::string current = rulesText(id);
  const std::set<std::string> earlier = earlierRulesTexts(id);
  const auto file = workspaceFile(workspace, {".agents", "rules", "velmira.md"}, install);
  if (!file) return;
  edit(*file, [&](const std::optional<std::string>& content) -> std::optional<std::string> {
    if (!content) return install ? std::optional<std::string>(current) : std::nullopt;
    if (*content == current || earlier.contains(*content)) {
      return install ? std::optional<std::string>(current) : std::nullopt;
    }
    if (install) throw DesktopError(ErrorName::InvalidStateError, kConfigConflict);
    return content;
  });
}

void AntigravityConfiguration::registerServer(const AntigravityBridge& bridge, bool install) {
  const fs::path folder = configDirectory();
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) throwErrno(("examine " + folder.string()).c_str());
    if (!install) return;
    // Nothing is made through a link that the folder's test below refuses.
    if (resolvedFolder(folder) != folder)
      throw DesktopError(ErrorName::NotFoundError, kWorkspaceUnavailable);
    fs::create_directories(folder);
  }
  const auto file = workspaceFile(folder, {"mcp_config.json"}, false);
  bool disabled = false;
  std::optional<std::set<std::string>> firstServers;
  edit(*file, [&](const std::optional<std::string>& content) {
    return transform(content, bridge, install, disabled, &firstServers);
  });
  if (disabled) throw DesktopError(ErrorName::NotAllowedError, kAntigravityDisabled);
}

std::optional<std::string> AntigravityConfiguration::transform(
    const std::optional<std::string>& current, const AntigravityBridge& bridge, bool install,
    bool& disabled, std::optional<std::set<std::string>>* firstServers) {
  disabled = false;
  if (!current && !install) return std::nullopt;
  json object = json::object();
  KeptNumbers numbers;
  if (current && !current->empty()) {
    auto parsed = parseJson(*current);
    if (!parsed) throw UnsettledContent("The MCP configuration is not valid JSON.");
    if (!parsed->is_object()) throw DesktopError(ErrorName::DataError);
    object = numbers.read(*current, *parsed);
  }
  json servers = json::object();
  if (const json* found = jsonMember(object, "mcpServers")) {
    if (!found->is_object()) throw DesktopError(ErrorName::DataError);
    servers = *found;
  }
  if (firstServers) {
    // The servers of the edit's first read: a later read without one of them (other than this
    // application's own) met another program's rewrite half done.
    if (!*firstServers) {
      firstServers->emplace();
      for (const auto& item : servers.items()) (*firstServers)->insert(item.key());
    }
    const auto formers = formerServerNames();
    for (const auto& name : **firstServers) {
      if (name != server_ && std::find(formers.begin(), formers.end(), name) == formers.end() &&
          !jsonMember(servers, name))
        throw UnsettledContent("An MCP server went missing while the configuration was edited.");
    }
  }
  const std::string baselineKey = std::string(kBaselinePrefix) + server_;
  if (install && !jsonMember(servers, server_) && object.empty()) {
    defaults_.set(baselineKey, !current ? "absent" : current->empty() ? "empty" : "object");
  }

  const json* existing = jsonMember(servers, server_);
  const bool present = existing != nullptr;
  const bool existingOwned = present && owned(*existing, bridge);
  if (present && install && !existingOwned) {
    throw DesktopError(ErrorName::InvalidStateError, kConfigConflict);
  }
  std::optional<json> base;
  if (existingOwned) base = *existing;
  bool migrated = false;
  for (const auto& former : formerServerNames()) {
    const json* entry = jsonMember(servers, former);
    if (!entry || !owned(*entry, bridge)) continue;
    if (!base) base = *entry;
    const auto formerBaseline = defaults_.get(std::string(kBaselinePrefix) + former);
    const auto ownBaseline = defaults_.get(baselineKey);
    if (formerBaseline && formerBaseline->is_string() &&
        !(ownBaseline && ownBaseline->is_string())) {
      defaults_.set(baselineKey, *formerBaseline);
    }
    servers.erase(former);
    migrated = true;
  }

  if (install) {
    if (!base) {
      base = json{
          {"command", bridge.toolExecutable.string()},
          {"args", serverArgs(bridge)},
          {"tools",
           {{"velmira_connections", {{"eager", true}}}, {"velmira_connect", {{"eager", true}}}}}};
    }
    disabled = jsonMember<bool>(*base, "disabled").value_or(false);
    if (!migrated && existingOwned &&
        *jsonMember<std::string>(*existing, "command") == bridge.toolExecutable.string() &&
        *jsonMember(*existing, "args") == serverArgs(bridge)) {
      return current;
    }
    (*base)["command"] = bridge.toolExecutable.string();
    (*base)["args"] = serverArgs(bridge);
    servers[server_] = std::move(*base);
    object["mcpServers"] = std::move(servers);
    return numbers.write(object);
  }

  if (!migrated && !existingOwned) return current;
  if (existingOwned) servers.erase(server_);
  if (!servers.empty() || object.size() > (jsonMember(object, "mcpServers") ? 1u : 0u)) {
    object["mcpServers"] = std::move(servers);
    return numbers.write(object);
  }
  const auto baseline = defaults_.get(baselineKey);
  const std::string kind = baseline && baseline->is_string() ? baseline->get<std::string>() : "";
  if (kind == "absent") return std::nullopt;
  if (kind == "empty") return std::string();
  if (kind == "object") return std::string("{}");
  object["mcpServers"] = json::object();
  return numbers.write(object);
}

}  // namespace velmira
