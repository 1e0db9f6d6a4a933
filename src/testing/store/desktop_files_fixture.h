// A file store on a real temporary folder, with the platform doubles around it, for tests.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/manual_queue.h"
#include "store/desktop_files.h"
#include "store/linux_bookmarks.h"
#include "testing/platform/fakes.h"
#include "testing/store/desktop_files_doubles.h"
#include "testing/temp_dir.h"

namespace velmira {

// Reaches the store's tables for checks that the page cannot make.
struct DesktopFilesTestPeer {
  static auto& automaticInstructions(DesktopFiles& files) { return files.automaticInstructions; }
  static auto& writers(DesktopFiles& files) { return files.writers; }
  static bool pickerOpen(const DesktopFiles& files) { return files.pickerOpen; }
  // The rest of `perform` after its resolution: lets a test change the disk in between.
  static nlohmann::json performResolved(DesktopFiles& files, const std::string& operation,
                                        const nlohmann::json& arguments, const ResolvedItem& item) {
    for (const auto& row : DesktopFiles::fileRows()) {
      if (row.name == operation && row.located) return row.located(files, arguments, item);
    }
    throw std::logic_error("not an operation on a location: " + operation);
  }
};

namespace testing {

using nlohmann::json;

class DesktopFilesTest : public ::testing::Test, protected DesktopFilesDoubles {
 protected:
  TempDir temp;

  // Runs "pick" to its end; the panel answers `chosen`. Answers the record or the error.
  std::variant<std::exception_ptr, json> pickWith(json arguments,
                                                  std::optional<std::filesystem::path> chosen) {
    std::optional<std::variant<std::exception_ptr, json>> outcome;
    spawn<json>(files.pick(std::move(arguments), window),
                [&](std::variant<std::exception_ptr, json> o) { outcome = std::move(o); });
    if (!outcome) panel.finish(std::move(chosen));
    EXPECT_TRUE(outcome.has_value());
    return outcome ? std::move(*outcome) : std::variant<std::exception_ptr, json>{};
  }

  // A new grant of `folder` (kind "directory"), as the picker makes it.
  json grant(const std::filesystem::path& folder, bool writable = true) {
    auto outcome = pickWith(json::array({"directory", writable, nullptr}), folder);
    if (outcome.index() != 1) {
      ADD_FAILURE() << "pick failed";
      return json();
    }
    return std::get<1>(outcome);
  }

  json perform(const std::string& operation, const json& arguments) {
    return files.perform(operation, arguments);
  }
  // Braced lists are argument lists (a one-element list too, which json's own braces would not
  // reliably make an array).
  json perform(const std::string& operation, std::initializer_list<json> arguments) {
    return files.perform(operation, list(arguments));
  }
  std::pair<std::string, std::string> failure(const std::string& operation,
                                              std::initializer_list<json> arguments) {
    return failure(operation, list(arguments));
  }
  static json list(std::initializer_list<json> arguments) {
    auto array = json::array();
    for (const auto& argument : arguments) array.push_back(argument);
    return array;
  }

  // The error `perform` throws, as (name, message); ("", "") when it answered.
  std::pair<std::string, std::string> failure(const std::string& operation, const json& arguments) {
    try {
      files.perform(operation, arguments);
    } catch (const DesktopError& error) {
      return {error.name(), error.message()};
    }
    return {};
  }
};

// A handle below a granted root.
inline json below(const json& root, std::vector<std::string> path, std::string_view kind) {
  const std::string name = path.empty() ? root["name"].get<std::string>() : path.back();
  return descriptor(root["grant"].get<std::string>(), path, kind, name);
}

inline std::pair<std::string, std::string> named(std::string_view name,
                                                 std::string_view message = ShellMessage::Default) {
  return {std::string(name), std::string(message)};
}

inline std::pair<std::string, std::string> errorOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const DesktopError& e) {
    return {e.name(), e.message()};
  } catch (...) {
    return {"foreign", ""};
  }
}

}  // namespace testing
}  // namespace velmira
