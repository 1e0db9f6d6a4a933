// DesktopFiles: the file store the page reaches through the bridge. The page never sees an
// absolute path: every location is a file handle record (a grant id and names below the
// grant's root) that the store resolves again on every request and opens one name at a time
// without following links.
//
// Everything here runs on the main thread. `perform` is synchronous (it only makes local
// file-system calls) and answers a plain bridge value or throws DesktopError; `pick` waits for
// the open panel and is a Task.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/desktop_error.h"
#include "common/file_operations.h"
#include "common/main_queue.h"
#include "common/page_operation.h"
#include "common/task.h"
#include "common/unique_fd.h"
#include "platform/bookmarks.h"
#include "platform/bundle_info.h"
#include "platform/mime_types.h"
#include "platform/open_panel.h"
#include "platform/user_defaults.h"
#include "platform/window.h"
#include "platform/workspace.h"
#include "store/file_error.h"
#include "store/file_handle.h"
#include "store/file_identity.h"
#include "store/writer.h"

namespace velmira {

// An AGENTS.md folder granted without the picker, for one caller-chosen scope.
struct AutomaticInstruction {
  std::string scope;
  std::filesystem::path directory;  // canonical: links resolved, standardised
  // The folder found there when it was matched; another one at the same path is refused.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The platform services the store uses; all outlive it.
struct DesktopFilesServices {
  MainQueue& queue;
  UserDefaults& defaults;
  Bookmarks& bookmarks;
  Workspace& workspace;
  const MimeTypes& mimeTypes;
  const BundleInfo& bundle;
  OpenPanel& openPanel;
};

class DesktopFiles final : public FileOperations {
 public:
  explicit DesktopFiles(DesktopFilesServices services);
  DesktopFiles(const DesktopFiles&) = delete;
  DesktopFiles& operator=(const DesktopFiles&) = delete;

  // --- Resolution and opening --------------------------------------------------------------

  // What resolution reads of the store's tables. A call whose work runs on a grant's lane takes
  // a copy on the main thread and resolves against it there (UsingTables).
  struct GrantTables {
    const DesktopFiles* store = nullptr;
    std::optional<nlohmann::json> grants;
    std::map<std::string, AutomaticInstruction> automatic;
  };
  GrantTables grantTables() const;
  // While one lives, resolution on this thread reads `tables` instead of the store's own.
  class UsingTables {
   public:
    explicit UsingTables(const GrantTables& tables);
    ~UsingTables();
    UsingTables(const UsingTables&) = delete;
    UsingTables& operator=(const UsingTables&) = delete;

   private:
    const GrantTables* before_;
  };

  // The location of the record's grant root (or of a granted file) with the record's path and
  // kind. Throws NotAllowedError for a malformed record, an unknown grant, a kind that does not
  // fit, a missing write permission or a stale bookmark; never changes state.
  ResolvedItem resolve(const nlohmann::json& handle, bool writing) const;

  // Opens location + path read-only, one name at a time, never following a link. A "file" must
  // be a regular file. Throws the mapped error number (or "A regular file is required.").
  UniqueFd openItem(const std::filesystem::path& location, const std::vector<std::string>& path,
                    std::string_view kind) const;
  // The same for a resolved item and a path below its location (its own, a child's or its
  // parent's). The folder opened must still be the granted folder: "Select this location
  // again." otherwise for a bookmark grant, the default refusal for an AGENTS.md grant, whose
  // folder is also reached without following a link at any component.
  UniqueFd openItem(const ResolvedItem& item, const std::vector<std::string>& path,
                    std::string_view kind) const;

  // fstat, requiring a regular file.
  static struct stat regularInfo(const UniqueFd& file);

  // The mapped DesktopError for the current errno.
  static DesktopError failure();

  // --- The page's file operations ----------------------------------------------------------

  // Dispatches one page operation (everything the shell does not handle itself). Answers the
  // operation's bridge value, or throws DesktopError. The awaited operations ("finish-write",
  // "manifest-index", "read-original-batch") are not among them: they are refused here like
  // any name the store does not know.
  nlohmann::json perform(const std::string& operation, const nlohmann::json& arguments) override;

  // Every operation the store answers, as rows of the shell's operation table bound to this
  // store: the immediate ones make the same checks as perform, in the same order. `this` must
  // outlive the rows.
  std::vector<PageOperation> operations() override;

  // Shows the open panel as a sheet on `window` and grants the chosen folder or AGENTS.md
  // file. Arguments: [kind, writable, start handle or anything]. Answers the new root's record.
  Task<nlohmann::json> pick(nlohmann::json arguments, Window& window) override;

  // --- Saves (atomic_save_operations.cpp) ---------------------------------------------------

  // "finish-write": [token, true] commits, flushing on the utility lane meanwhile; anything
  // else aborts. `this` must outlive the task.
  Task<nlohmann::json> finishWrite(nlohmann::json arguments);

  // Ends every open save and removes its temporary (quit, web content gone). A commit still
  // flushing then fails with "InvalidStateError".
  void abortWrites() override;

  bool hasOpenWrites() const override { return !writers.empty() || !committingKeys.empty(); }

  // Cuts a cloned temporary after its last written byte and flushes it to the disk. Touches
  // only the writer's descriptors, so it runs on any thread. Throws std::system_error.
  static void syncOutput(const Writer& writer);

  // --- Original files (original_files.cpp) --------------------------------------------------

  // "read-original-batch": [originals folder handle, items, versionsOnly?]. Checks the whole
  // request, reads the files on the grant's lane and answers, in the request's order,
  // {digest, bytes, version} per file ({digest, version} with versionsOnly). `this` must
  // outlive the task.
  Task<nlohmann::json> readOriginalBatch(nlohmann::json arguments);

  // --- AGENTS.md instruction grants --------------------------------------------------------

  // The Codex home folder, or none (a relative CODEX_HOME).
  std::optional<std::filesystem::path> globalInstructionDirectory() const override;

  // Opens (or with `create` makes) AGENTS.md in `directory` and grants it under `scope`.
  // Answers {"handle": record, "location": path of the file}.
  nlohmann::json matchInstructions(const std::string& scope, const std::filesystem::path& directory,
                                   bool create) override;

  // Keeps only the automatic grants whose scope still maps to their folder; aborts the saves
  // opened through the others.
  void retainInstructionMatches(
      const std::map<std::string, std::filesystem::path>& scopes) override;

  // --- Manifest index and history cache (history_cache.cpp) --------------------------------

  // "manifest-index": [manifest handle, version] (full index), [..., "ranges"] (ranges-only) or
  // [..., kept-rows request]. Scans on a background lane and checks the manifest again after.
  Task<nlohmann::json> indexManifest(nlohmann::json arguments);
  // `count` bytes at `offset` of the sealed payload behind `token`; NotReadableError otherwise.
  std::string historyBytes(const std::string& token, std::int64_t offset,
                           std::int64_t count) override;
  // Forgets every history reader (closing them), pending index and seal.
  void clearHistoryReaders() override;

 private:
  friend struct DesktopFilesTestPeer;
  friend struct HistoryCache;

  // Opens the absolute `folder` from "/" one name at a time, following no link at any
  // component. Throws the mapped error number.
  static UniqueFd openFolderWithoutLinks(const std::filesystem::path& folder);

  const GrantTables* tablesInUse() const;
  std::optional<nlohmann::json> grantRecord(const std::string& grant) const;
  std::optional<AutomaticInstruction> automaticGrant(const std::string& grant) const;
  ResolvedItem resolveRecord(const HandleRecord& record, bool writing) const;
  std::string mimeType(const std::string& name) const;

  // One row of the store's operation table, reached in one of three ways.
  struct FileRow {
    // Checks its arguments itself; no location is resolved first.
    using Direct = nlohmann::json (*)(DesktopFiles&, const nlohmann::json& arguments);
    // Given its first handle resolved, for writing when `writing`.
    using Located = nlohmann::json (*)(DesktopFiles&, const nlohmann::json& arguments,
                                       const ResolvedItem& item);
    // Awaited; reached only through the shell's table.
    using Awaited = Task<nlohmann::json> (*)(DesktopFiles&, nlohmann::json arguments);

    std::string_view name;
    bool allowedWhileQuitting = true;
    Direct direct = nullptr;
    Located located = nullptr;
    bool writing = false;
    Awaited awaited = nullptr;
  };
  static const std::vector<FileRow>& fileRows();
  // An immediate row: the argument list must be a non-empty array, then the row runs.
  nlohmann::json performRow(const FileRow& row, const nlohmann::json& arguments);
  // A name without an immediate row: the same checks, then "NotSupportedError".
  nlohmann::json unsupported(const nlohmann::json& arguments) const;
  // Operations of perform, each given the argument list and its first handle resolved.
  nlohmann::json permission(const nlohmann::json& arguments) const;
  nlohmann::json revealProjectDirectory(const nlohmann::json& arguments, const ResolvedItem& item);
  // Its checks and the folder's opening: the folder to show.
  std::filesystem::path projectDirectory(const nlohmann::json& arguments,
                                         const ResolvedItem& item) const;
  nlohmann::json fileMetadata(const nlohmann::json& arguments, const ResolvedItem& item) const;
  nlohmann::json sameEntry(const nlohmann::json& arguments, const ResolvedItem& item) const;
  nlohmann::json child(const nlohmann::json& arguments, const ResolvedItem& item);
  nlohmann::json remove(const nlohmann::json& arguments, const ResolvedItem& item);
  nlohmann::json entries(const nlohmann::json& arguments, const ResolvedItem& item) const;
  nlohmann::json fileVersion(const nlohmann::json& arguments, const ResolvedItem& item) const;
  nlohmann::json readFile(const nlohmann::json& arguments, const ResolvedItem& item) const;

  // Saves ("write-chunk", "write-text-chunk", "reuse-write-range", "begin-write") and the
  // manifest history operations (history_cache.cpp) are built in their own files.
  nlohmann::json write(const std::string& operation, const nlohmann::json& arguments, bool synced);
  nlohmann::json beginWrite(const nlohmann::json& arguments, const ResolvedItem& item);

  // --- Grant lanes (desktop_files_lanes.cpp) -------------------------------------------------
  // Through the shell, a call's file work runs on the serial lane of the grant it names
  // (MainQueue::serial): a mount that stopped answering holds up only its own grant's calls,
  // which still answer in the order they came. Its checks against the tables run on the main
  // thread, and the tables stay there.

  // The lane of a handle's grant; empty for a handle without one (refused before any file).
  static std::string laneOf(const nlohmann::json& handle);
  // A row through the shell: as performRow answers it, with the work on the grant's lane.
  Task<nlohmann::json> performOnLane(const FileRow& row, nlohmann::json arguments);

  // One request's work for a lane: `run` touches only what it holds (copies of a save's
  // descriptors), and runs at once where `lane` is empty.
  struct LaneWork {
    std::string lane;
    std::function<nlohmann::json()> run;
  };
  // The chunk operations and aborts: checked against the table here, written by `run`.
  LaneWork prepareWrite(const std::string& operation, const nlohmann::json& arguments);
  Task<nlohmann::json> writeOnLane(std::string operation, nlohmann::json arguments);
  // Removes a save's temporary on its lane, without waiting for it.
  void discardOnLane(Writer writer);

  // "begin-write" in its steps: the folder and target opened; whether a save of that name is
  // open; the temporary made; the answer.
  struct SaveTarget {
    UniqueFd folder;
    UniqueFd source;
    struct stat status {};
    std::string target;
    std::string key;
    std::string grant;
  };
  SaveTarget openSaveTarget(const nlohmann::json& arguments, const ResolvedItem& item) const;
  bool beingSaved(const std::string& key) const;
  static Writer openSave(const nlohmann::json& arguments, SaveTarget opened,
                         const std::string& token);
  static nlohmann::json beganWrite(const nlohmann::json& arguments, const std::string& token,
                                   bool cloned);
  Task<nlohmann::json> beginWriteOnLane(nlohmann::json arguments);
  // "reveal-project-directory": the grant's folder checked on its lane, then shown.
  Task<nlohmann::json> revealOnLane(nlohmann::json arguments);
  nlohmann::json commitWrite(const std::string& token, bool synced);
  nlohmann::json releaseHistory(const nlohmann::json& arguments);
  nlohmann::json historyOperation(const std::string& operation, const nlohmann::json& arguments,
                                  const ResolvedItem& item);
  // The same through the shell: the manifest checked on the grant's lane, the rest here.
  Task<nlohmann::json> historyOnLane(std::string operation, nlohmann::json arguments);
  // After the manifest's checks: the operation on the grant's cache folder and the tables.
  nlohmann::json historyWith(const std::string& operation, const nlohmann::json& arguments,
                             const std::string& grant);

  DesktopFilesServices services_;

  // The store's tables, all confined to the main thread.
  UserDefaults& defaults;
  const std::string key = "VelmiraFileGrants";
  std::map<std::string, Writer> writers;  // save token -> open save
  std::set<std::string> syncingWriters;   // save tokens being flushed
  std::set<std::string> committingKeys;   // writer keys whose commit runs on their lane
  std::uint64_t abortCount = 0;           // abortWrites calls, so a save opening meanwhile ends
  std::map<std::string, SharedFd> historyReaders;     // reader token -> payload file
  std::map<std::string, std::string> pendingIndexes;  // reader token -> base id
  std::set<std::string> scanningPayloads;  // base ids whose full index has not answered yet
  std::map<std::string, FileIdentity> sealedHistory;  // reader token -> sealed identity
  bool pickerOpen = false;
  std::map<std::string, AutomaticInstruction> automaticInstructions;  // grant id -> folder
};

}  // namespace velmira
