// A task started by a test and what it ended with, for the test to look at while the queue runs.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/desktop_error.h"
#include "common/task.h"

namespace velmira::testing {

template <typename T>
struct TaskOutcome {
  bool done = false;
  std::optional<T> value;  // a Task<void> that finished gives true
  std::optional<DesktopError> error;
  // Failed with something other than a DesktopError (also kept in `error`, so that a test
  // expecting no error still fails).
  bool foreign = false;

  std::string describe() const { return error ? error->name() + "/" + error->message() : "ok"; }

  void fail(std::exception_ptr failure) {
    done = true;
    try {
      std::rethrow_exception(failure);
    } catch (const DesktopError& e) {
      error = e;
    } catch (...) {
      foreign = true;
      error = DesktopError("foreign", "not a DesktopError");
    }
  }
};

template <typename T>
std::shared_ptr<TaskOutcome<T>> startTask(Task<T> task) {
  auto outcome = std::make_shared<TaskOutcome<T>>();
  spawn<T>(std::move(task), [outcome](std::variant<std::exception_ptr, T> result) {
    if (result.index() == 0) return outcome->fail(std::get<0>(result));
    outcome->done = true;
    outcome->value = std::get<1>(std::move(result));
  });
  return outcome;
}

inline std::shared_ptr<TaskOutcome<bool>> startTask(Task<void> task) {
  auto outcome = std::make_shared<TaskOutcome<bool>>();
  spawn(std::move(task), [outcome](std::exception_ptr error) {
    if (error) return outcome->fail(error);
    outcome->done = true;
    outcome->value = true;
  });
  return outcome;
}

}  // namespace velmira::testing
