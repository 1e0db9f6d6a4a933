// One operation the page calls by name through the bridge. The shell keeps one table of them;
// each component that answers the page hands in its own rows, so an operation is added where it
// is built, in one row.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "common/task.h"

namespace velmira {

struct PageOperation {
  // Answers at once and reads the arguments in place: a chunk may be very large.
  using Immediate = std::function<nlohmann::json(const nlohmann::json& arguments)>;
  // Awaits its owner and takes the arguments over.
  using Awaited = std::function<Task<nlohmann::json>(nlohmann::json arguments)>;

  std::string_view name;  // a literal: the table keys on it
  std::variant<Immediate, Awaited> handler;
  // What the page needs to finish saving and to withdraw its instructions runs during a quit;
  // every other name is refused then.
  bool allowedWhileQuitting = false;
};

}  // namespace velmira
