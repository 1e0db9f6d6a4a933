// Admission of "generate" requests before the engine sees them: a known kind, a usable goal, an
// object-shaped output schema, a line and a context within the size limits, and a request id
// that is new for this session. Also judges whether a finished result may be passed on.
#pragma once

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/creation_limits.h"
#include "common/uuid.h"

namespace velmira {

class CompanionModelPolicy {
 public:
  static constexpr std::size_t kMaximumRequestIDs = 4096;
  static constexpr std::size_t kMaximumFrameBytes = 1048575;
  static constexpr std::size_t kMaximumResultBytes = 1048576;

  enum class Rejected { input, duplicate, memoryFull };
  // The admission error: its own type (not CreationError), so the session refuses all three
  // alike.
  struct Rejection : std::exception {
    explicit Rejection(Rejected r) : reason(r) {}
    const char* what() const noexcept override { return "request not admitted"; }
    Rejected reason;
  };

  static const std::set<std::string>& kinds();

  // The admission context {"requestId", "kind", "goal", "framework", "resources",
  // "outputSchema"}; throws Rejection(input) when the request does not describe a usable
  // creation.
  static nlohmann::json context(const nlohmann::json& payload);

  // Admits the request or throws Rejection. `frameBytes` is the request line's size without its
  // line feed. An admitted id (with or without "req-") stays reserved for the whole session.
  void reserve(const nlohmann::json& payload, std::size_t frameBytes);

  // An object or array whose sorted serialisation is at most kMaximumResultBytes.
  static bool acceptsResult(const nlohmann::json& value);

  std::size_t reservedCount() const { return requestIDs_.size(); }

 private:
  std::set<Uuid> requestIDs_;
};

}  // namespace velmira
