// Doubles of the components Desktop reaches, for tests: scriptable, recording what was asked.
// Awaited calls answer at once unless a test holds them (`hold`), then wait until released.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/desktop_components.h"
#include "common/desktop_error.h"
#include "common/file_operations.h"
#include "common/project_errors.h"
#include "common/task.h"

namespace velmira::testing {

// Calls that wait, in order, until the test releases them.
template <typename T>
class HeldCalls {
 public:
  // Set before the call is made; it decides whether that call parks or answers at once.
  bool hold = false;
  // With hold false each call answers `answer` at once. With hold true the call waits on a gate
  // queued in call order, until release() or fail() settles that gate.
  Task<T> wait(T answer) {
    if (!hold) co_return answer;
    OneShot<T> gate;
    pending_.push_back(gate);
    co_return co_await gate;
  }
  std::size_t pending() const { return pending_.size(); }
  // `index` counts the calls still pending, oldest first. The entry is erased before resuming, so
  // pending() is already smaller when the resumed code runs, and later indices move down by one.
  // For example, after release(0, …) with three pending, the old index 1 becomes 0.
  void release(std::size_t index, T value) {
    auto gate = pending_[index];
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    gate.resume(std::move(value));
  }
  void fail(std::size_t index, std::exception_ptr error) {
    auto gate = pending_[index];
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(index));
    gate.fail(error);
  }

 private:
  std::deque<OneShot<T>> pending_;
};

class FakeFiles final : public FileOperations {
 public:
  // Only the token "open" can be read, and it always answers "{}". The offset and length are
  // ignored; any other token is NotFoundError.
  std::string historyBytes(const std::string& token, std::int64_t, std::int64_t) override {
    if (token != "open") throw DesktopError(ErrorName::NotFoundError);
    return "{}";
  }
  // The store's rows as the real store lists them, each reaching perform or the awaited calls
  // below; `extraRows` come after them.
  std::vector<PageOperation> operations() override {
    // Each immediate row captures its own copy of the name and routes to perform() with it,
    // keeping the duringQuit flag from the table.
    std::vector<PageOperation> rows;
    for (const auto& [name, duringQuit] : kImmediateRows) {
      rows.push_back({name,
                      PageOperation::Immediate([this, name = name](const nlohmann::json& args) {
                        return perform(std::string(name), args);
                      }),
                      duringQuit});
    }
    // Every awaited row is built as allowed during quit. Each one calls the given member function
    // on this double.
    const auto awaited = [this](std::string_view name, auto call) {
      return PageOperation{name, PageOperation::Awaited([this, call](nlohmann::json args) {
                             return (this->*call)(std::move(args));
                           }),
                           true};
    };
    rows.push_back(awaited("finish-write", &FakeFiles::finishWrite));
    rows.push_back(awaited("manifest-index", &FakeFiles::indexManifest));
    rows.push_back(awaited("read-original-batch", &FakeFiles::readOriginalBatch));
    // Rows a test adds come after the fixed ones, so a test can append names the fixed rows lack.
    for (const auto& row : extraRows) rows.push_back(row);
    return rows;
  }
  nlohmann::json perform(const std::string& op, const nlohmann::json& args) override {
    performed.emplace_back(op, args);
    // Where the first argument's text lives: a moved argument keeps its bytes in place.
    firstTextData.push_back(!args.empty() && args[0].is_string()
                                ? args[0].get_ref<const std::string&>().data()
                                : nullptr);
    // Two names stand for the two kinds of failure: "unknown-op" is a DesktopError,
    // "foreign-failure" is an error of another type. Every other name echoes {"op": name}.
    if (op == "unknown-op") throw DesktopError(ErrorName::NotSupportedError);
    if (op == "foreign-failure") throw std::runtime_error("not for the page");
    return nlohmann::json{{"op", op}};
  }
  Task<nlohmann::json> finishWrite(nlohmann::json args) {
    performed.emplace_back("finish-write", args);
    // This is the only awaited file operation that `held` can park; the other two always answer at
    // once.
    co_return co_await held.wait(nlohmann::json("finished"));
  }
  Task<nlohmann::json> indexManifest(nlohmann::json args) {
    performed.emplace_back("manifest-index", args);
    co_return nlohmann::json("indexed");
  }
  Task<nlohmann::json> readOriginalBatch(nlohmann::json args) {
    performed.emplace_back("read-original-batch", args);
    co_return nlohmann::json::array();
  }
  Task<nlohmann::json> pick(nlohmann::json args, Window&) override {
    performed.emplace_back("pick", args);
    co_return nlohmann::json("picked");
  }
  // openWrites is test-set, and aborts and historyClears count calls, so a test can check quit
  // handling.
  bool hasOpenWrites() const override { return openWrites; }
  void abortWrites() override { ++aborts; }
  void clearHistoryReaders() override { ++historyClears; }
  std::optional<std::filesystem::path> globalInstructionDirectory() const override {
    return codexHome;
  }
  nlohmann::json matchInstructions(const std::string& scope, const std::filesystem::path& directory,
                                   bool create) override {
    // The match is recorded before matchError is thrown, so a failed attempt still shows in
    // `matches`.
    matches.push_back({scope, directory, create});
    if (matchError) throw *matchError;
    // The handle is the scope itself, and the location is AGENTS.md inside the given directory.
    return {{"handle", scope}, {"location", (directory / "AGENTS.md").string()}};
  }
  void retainInstructionMatches(
      const std::map<std::string, std::filesystem::path>& roots) override {
    retained.push_back(roots);
  }

  struct Match {
    std::string scope;
    std::filesystem::path directory;
    bool create;
  };
  // The bool is the row's duringQuit flag; only "reveal-project-directory" and "file-metadata" are
  // false.
  static constexpr std::pair<std::string_view, bool> kImmediateRows[] = {
      {"write-chunk", true},
      {"write-text-chunk", true},
      {"reuse-write-range", true},
      {"manifest-history-release", true},
      {"permission", true},
      {"reveal-project-directory", false},
      {"file-metadata", false},
      {"same-entry", true},
      {"child", true},
      {"remove", true},
      {"entries", true},
      {"manifest-history-groups", true},
      {"manifest-history-open", true},
      {"manifest-history-purge", true},
      {"file-version", true},
      {"read-file", true},
      {"begin-write", true},
  };
  std::vector<PageOperation> extraRows;
  HeldCalls<nlohmann::json> held;
  std::vector<std::pair<std::string, nlohmann::json>> performed;
  // This stays null when the first argument is missing or not text.
  std::vector<const char*> firstTextData;
  bool openWrites = false;
  int aborts = 0, historyClears = 0;
  std::optional<std::filesystem::path> codexHome;
  std::vector<Match> matches;
  std::optional<DesktopError> matchError;
  std::vector<std::map<std::string, std::filesystem::path>> retained;
};

class FakeCompanion final : public CompanionLink {
 public:
  Task<nlohmann::json> call(std::string action, nlohmann::json payload) override {
    // The call is recorded before `failure` is thrown, so a failing call still appears in `calls`.
    calls.emplace_back(action, payload);
    if (failure) throw *failure;
    // status is copied before beforeAnswer runs, so a change that beforeAnswer makes to status
    // shows only in later calls.
    nlohmann::json answer = status;
    if (beforeAnswer) beforeAnswer();
    co_return co_await held.wait(answer);
  }
  Task<void> stop() override {
    ++stops;
    co_return;
  }
  // running is test-set and is answered unchanged.
  Task<bool> hasRunningTask() override { co_return running; }

  nlohmann::json status = {{"authenticated", true}, {"phase", "connected"}};
  std::optional<DesktopError> failure;
  std::function<void()> beforeAnswer;
  HeldCalls<nlohmann::json> held;
  std::vector<std::pair<std::string, nlohmann::json>> calls;
  bool running = false;
  int stops = 0;
};

class FakeAgent final : public AgentEndpoint {
 public:
  Task<std::string> connect(std::string library, std::string binding) override {
    connects.emplace_back(library, binding);
    // Connections answer "connection-1" unless held, and a held call can be released with another
    // id.
    co_return co_await held.wait("connection-1");
  }
  void disconnect() override { ++disconnects; }
  void stop() override { ++stops; }
  bool hostLoaded() const override { return loaded; }
  const std::filesystem::path& toolExecutable() const override { return toolPath; }
  const std::filesystem::path& bin() const override { return binPath; }
  const std::string& socketPath() const override { return socket; }

  HeldCalls<std::string> held;
  std::vector<std::pair<std::string, std::string>> connects;
  int disconnects = 0, stops = 0;
  bool loaded = false;
  std::filesystem::path toolPath = "/agent/bin/velmira-antigravity-mcp";
  std::filesystem::path binPath = "/agent/bin";
  std::string socket = "/tmp/velmira-agent-0-0/antigravity.sock";
};

class FakeProjects final : public CodexProjects {
 public:
  Task<nlohmann::json> list(std::optional<std::string> backing,
                            std::optional<std::string> host) override {
    lists.emplace_back(backing, host);
    // duringList runs before `projects` is read for the answer, so a change it makes to projects
    // does reach this call.
    if (duringList) duringList();
    co_return co_await held.wait(projects);
  }
  void stop() override { ++stops; }
  const std::map<std::string, std::string>& instructionDirectories() const override {
    return roots;
  }
  void clearInstructionDirectories() override {
    ++clears;
    // clears counts the calls; roots is emptied, so instructionDirectory finds nothing afterwards.
    roots.clear();
  }
  std::optional<std::string> instructionDirectory(
      const std::string& id, const std::optional<std::string>& previous) override {
    // `previous` is only recorded; the answer comes from roots alone, and an id missing there
    // gives none.
    asked.emplace_back(id, previous);
    auto found = roots.find(id);
    if (found == roots.end()) return std::nullopt;
    return found->second;
  }
  std::string unresolvedInstructionReason(const std::string&) const override { return reason; }
  std::optional<std::string> matchedProjectID(const std::string& id,
                                              const std::optional<std::string>&) override {
    // The match is always "host-" plus the id; for example, "p1" gives "host-p1".
    return "host-" + id;
  }

  nlohmann::json projects = nlohmann::json::array({{{"id", "p1"}}});
  std::function<void()> duringList;
  HeldCalls<nlohmann::json> held;
  std::vector<std::pair<std::optional<std::filesystem::path>, std::optional<std::string>>> lists;
  std::map<std::string, std::string> roots;
  std::vector<std::pair<std::string, std::optional<std::string>>> asked;
  std::string reason = "workspace-ambiguous";
  int stops = 0, clears = 0;
};

// An app-server client with no Codex CLI behind it: every operation fails as the real client's
// does then ("CODEX_NOT_INSTALLED").
class FakeAppServer final : public CodexAppServer {
 public:
  Task<nlohmann::json> list(std::optional<std::string>, std::optional<std::string>) override {
    // The co_return that follows makes this function a coroutine, so the throw happens inside the
    // coroutine body, as in the other operations.
    throw notInstalled();
    co_return nlohmann::json();
  }
  std::map<std::string, std::string> uniqueLocalFolders() const override { return {}; }
  std::set<std::string> projectOwners(const std::string&) const override { return {}; }
  Task<Operation> start(std::optional<std::string>, bool) override {
    throw notInstalled();
    co_return Operation();
  }
  Task<nlohmann::json> request(std::string_view, nlohmann::json) override {
    throw notInstalled();
    co_return nlohmann::json();
  }
  // Ending an operation and stopping do nothing, since no operation ever starts.
  void end(Operation) override {}
  void stop() override {}

 private:
  static DesktopError notInstalled() {
    return DesktopError(ErrorName::NotFoundError, ProjectsMessage::CodexNotInstalled);
  }
};

class FakeAntigravity final : public AntigravityWork {
 public:
  bool enabled(const std::string& library) const override {
    // A library never set counts as disabled.
    auto found = flags.find(library);
    return found != flags.end() && found->second;
  }
  void setEnabled(bool flag, const std::string& library) override {
    flags[library] = flag;
    // Each call counts as a change, even one that sets the same flag again.
    ++changes;
  }
  void suspend() override { ++suspends; }
  void invalidateCatalogue() override { ++invalidations; }
  Task<nlohmann::json> discover(std::string library, std::vector<std::string> ids) override {
    discovered.emplace_back(library, ids);
    // Discovery is recorded and always finds no projects.
    co_return nlohmann::json{{"projects", nlohmann::json::array()}};
  }
  nlohmann::json reconcile(const std::string& library, const nlohmann::json& projects,
                           const AgentEndpoint&) override {
    reconciled.emplace_back(library, projects);
    // Reconciling hands back the projects it was given, wrapped under "projects".
    return {{"projects", projects}};
  }
  std::optional<std::string> activeProject(const std::string& folder) const override {
    auto found = activeFolders.find(folder);
    // A folder is active only when a test put it in activeFolders.
    if (found == activeFolders.end()) return std::nullopt;
    return found->second;
  }

  std::map<std::string, bool> flags;
  int changes = 0, suspends = 0, invalidations = 0;
  std::vector<std::pair<std::string, std::vector<std::string>>> discovered;
  std::vector<std::pair<std::string, nlohmann::json>> reconciled;
  std::map<std::string, std::string> activeFolders;
};

class FakeSkills final : public SkillDownloads {
 public:
  Task<nlohmann::json> download(nlohmann::json request) override {
    requests.push_back(request);
    co_return nlohmann::json{{"downloaded", true}};
  }
  void cancel() override { ++cancels; }
  bool isDownloading() const override { return downloading; }
  std::vector<nlohmann::json> requests;
  int cancels = 0;
  bool downloading = false;
};

class FakeUpdates final : public AppUpdates {
 public:
  nlohmann::json status() const override {
    // The version is always empty; state and manual come from the test-set fields.
    return {{"state", phase}, {"version", ""}, {"manual", manual}};
  }
  void start() override { ++starts; }
  // A check marks the status as manual from then on; nothing resets `manual`.
  void check() override {
    manual = true;
    ++checks;
  }
  void install() override { ++installs; }
  void quitCancelled() override { ++quitCancels; }
  // The callbacks are only stored, and the double never calls them; a test calls changed or
  // canRestart itself.
  void setChanged(std::function<void()> c) override { changed = std::move(c); }
  void setCanRestart(std::function<Task<bool>()> c) override { canRestart = std::move(c); }

  std::string phase = "idle";
  bool manual = false;
  int starts = 0, checks = 0, installs = 0, quitCancels = 0;
  std::function<void()> changed;
  std::function<Task<bool>()> canRestart;
};

}  // namespace velmira::testing
