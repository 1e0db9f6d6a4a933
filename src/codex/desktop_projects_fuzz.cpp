// The project listing reads whatever `codex app-server` writes back. A listing runs against
// output fed in as the app-server would send it: each request's answer arrives after the
// request. Properties, for any output:
// - feeding it one byte at a time or one line at a time ends the same way;
// - the listing ends with rows or with one of the client's documented errors, and nothing is
//   left waiting once it has ended;
// - rows are objects with a unique UUID "id", a non-empty "name" and, at most, a 64-digit
//   "folderKey"; there are never more than 200.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>

#include "codex/desktop_projects.h"
#include "codex/project_listing.h"
#include "common/desktop_error.h"
#include "common/manual_queue.h"
#include "common/project_errors.h"
#include "common/unique_fd.h"
#include "common/uuid.h"
#include "testing/fuzz_require.h"

namespace velmira {

namespace {

using fuzzing::require;

bool documented(const DesktopError& e) {
  const std::set<std::pair<std::string_view, std::string_view>> errors = {
      {ErrorName::OperationError, ProjectsMessage::Failed},
      {ErrorName::NotSupportedError, ProjectsMessage::Unsupported},
      {ErrorName::NotSupportedError, ProjectsMessage::Failed},
      {ErrorName::DataError, ProjectsMessage::Failed},
      {ErrorName::AbortError, ProjectsMessage::Cancelled},
  };
  return errors.contains({e.name(), e.message()});
}

void checkRows(const nlohmann::json& rows) {
  require(rows.is_array() && rows.size() <= ProjectListing::maximumProjects, "too many rows");
  std::set<std::string> ids;
  for (const auto& row : rows) {
    require(row.is_object() && row.contains("id") && row["id"].is_string() &&
                row.contains("name") && row["name"].is_string(),
            "a row without its id and name");
    const auto id = row["id"].get<std::string>();
    require(Uuid::parse(id).has_value() && ids.insert(id).second, "a bad or repeated id");
    require(!row["name"].get<std::string>().empty(), "an empty name");
    for (const auto& [key, value] : row.items()) {
      if (key == "id" || key == "name") continue;
      require(key == "folderKey" && value.is_string() && value.get<std::string>().size() == 64,
              "an unexpected row member");
    }
  }
}

}  // namespace

struct DesktopProjectsFuzzAccess {
  // "rows:<rows>", "error:<name>/<message>" or "waiting", after `output` arrived `byLine` one
  // line at a time or else one byte at a time, with the queue run after each piece.
  static std::string run(std::string_view output, bool byLine) {
    ManualQueue queue;
    std::string outcome = "waiting";
    {
      DesktopProjects projects(queue, [] { return std::nullopt; });
      int fds[2];
      require(::pipe2(fds, O_CLOEXEC) == 0, "pipe");
      UniqueFd readEnd(fds[0]);
      projects.link_ = projects.makeLink();
      projects.link_->useInput(UniqueFd(fds[1]));
      spawn<nlohmann::json>(projects.listPages(std::nullopt), [&outcome](auto result) {
        if (result.index() == 1) {
          checkRows(std::get<1>(result));
          outcome = "rows:" + std::get<1>(result).dump();
          return;
        }
        try {
          std::rethrow_exception(std::get<0>(result));
        } catch (const DesktopError& e) {
          require(documented(e), "an undocumented error");
          outcome = "error:" + e.name() + "/" + e.message();
        }
      });
      queue.runUntilIdle();
      for (std::size_t at = 0; at < output.size() && projects.link_ && outcome == "waiting";) {
        std::size_t next = at + 1;
        if (byLine) {
          const auto feed = output.find('\n', at);
          next = feed == std::string_view::npos ? output.size() : feed + 1;
        }
        projects.link_->ingest(output.substr(at, next - at));
        queue.runUntilIdle();
        at = next;
      }
      if (outcome != "waiting")
        require(!projects.link_ || projects.link_->waitingCalls() == 0,
                "a request waits after the end");
      // Going away cancels a listing still waiting; that is not this input's outcome.
      const std::string ended = outcome;
      projects.stop();
      queue.runUntilIdle();
      outcome = ended;
    }
    return outcome;
  }
};

}  // namespace velmira

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  const auto byLine = velmira::DesktopProjectsFuzzAccess::run(output, true);
  velmira::require(velmira::DesktopProjectsFuzzAccess::run(output, false) == byLine,
                   "the outcome depends on how the output was split");
  return 0;
}
