// The page's file operations through the shell: each call's file work on the serial lane of
// the grant it names, its checks against the store's tables on the main thread.
#include "common/json.h"
#include "store/desktop_files.h"

namespace velmira {
namespace {

bool isChunk(std::string_view name) {
  return name == "write-chunk" || name == "write-text-chunk" || name == "reuse-write-range";
}

// The history operations keep tables of open readers between calls: only their manifest's
// checks go to the lane.
bool keepsHistory(std::string_view name) { return name.starts_with("manifest-history-"); }

}  // namespace

std::string DesktopFiles::laneOf(const nlohmann::json& handle) {
  const std::string* grant = jsonMember<std::string>(handle, "grant");
  return grant ? *grant : std::string();
}

Task<nlohmann::json> DesktopFiles::performOnLane(const FileRow& row, nlohmann::json arguments) {
  if (!arguments.is_array() || arguments.empty())
    throw DesktopError(ErrorName::OperationError, ShellMessage::Default);
  if (isChunk(row.name))
    co_return co_await writeOnLane(std::string(row.name), std::move(arguments));
  const std::string lane = laneOf(arguments[0]);
  // Nothing to open: refused (or a reader released) from the tables alone.
  if (lane.empty()) co_return performRow(row, arguments);
  if (row.located && keepsHistory(row.name))
    co_return co_await historyOnLane(std::string(row.name), std::move(arguments));
  if (row.name == "begin-write") co_return co_await beginWriteOnLane(std::move(arguments));
  if (row.name == "reveal-project-directory") co_return co_await revealOnLane(std::move(arguments));
  auto step = onSerial(services_.queue, lane,
                       [this, &row, tables = grantTables(), arguments = std::move(arguments)] {
                         const UsingTables using_(tables);
                         return performRow(row, arguments);
                       });
  co_return co_await step;
}

Task<nlohmann::json> DesktopFiles::revealOnLane(nlohmann::json arguments) {
  auto check = onSerial(services_.queue, laneOf(arguments[0]),
                        [this, tables = grantTables(), arguments = std::move(arguments)] {
                          const UsingTables using_(tables);
                          return projectDirectory(arguments, resolve(arguments[0], false));
                        });
  const auto folder = co_await check;
  if (auto opened = services_.workspace.openFolder(folder); !opened)
    throw DesktopError(ErrorName::NotFoundError, ShellMessage::Default)
        .withDetail(std::move(opened.reason));
  co_return nullptr;
}

}  // namespace velmira
