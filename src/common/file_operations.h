// What the shell needs of the file store. The store implements both interfaces; the app-scheme
// handler sees only the history bytes. Every method runs on the main thread and reports refusals
// as DesktopError.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/page_operation.h"
#include "common/task.h"

namespace velmira {

class Window;

class HistorySource {
 public:
  virtual ~HistorySource() = default;
  // `count` bytes at `offset` of the sealed payload behind `token`; throws when the token is not
  // open or the range lies outside the payload.
  virtual std::string historyBytes(const std::string& token, std::int64_t offset,
                                   std::int64_t count) = 0;
};

class FileOperations : public HistorySource {
 public:
  // The store's rows of the shell's operation table, bound to the store.
  virtual std::vector<PageOperation> operations() = 0;
  // A name that no row of the table holds: the store refuses it with "NotSupportedError" after
  // the checks that every one of its operations makes first.
  virtual nlohmann::json perform(const std::string& op, const nlohmann::json& args) = 0;
  // Shows the open panel as a sheet on `window`; answers a file handle record.
  virtual Task<nlohmann::json> pick(nlohmann::json args, Window& window) = 0;
  virtual bool hasOpenWrites() const = 0;
  virtual void abortWrites() = 0;
  virtual void clearHistoryReaders() = 0;
  // The Codex home, or none when there is none usable.
  virtual std::optional<std::filesystem::path> globalInstructionDirectory() const = 0;
  // {"handle": file handle record, "location": text}; throws the opening and creation errors.
  virtual nlohmann::json matchInstructions(const std::string& scope,
                                           const std::filesystem::path& directory, bool create) = 0;
  // Keeps only the automatic AGENTS.md grants whose scope still maps to the same folder.
  virtual void retainInstructionMatches(
      const std::map<std::string, std::filesystem::path>& roots) = 0;
};

}  // namespace velmira
