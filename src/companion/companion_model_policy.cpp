#include "companion/companion_model_policy.h"

#include "common/creation_error.h"
#include "common/json.h"
#include "companion/tavik_codex_request.h"

namespace velmira {
namespace {

[[noreturn]] void refuse(CompanionModelPolicy::Rejected reason) {
  throw CompanionModelPolicy::Rejection(reason);
}

}  // namespace

const std::set<std::string>& CompanionModelPolicy::kinds() {
  static const std::set<std::string> kinds = [] {
    std::set<std::string> names;
    for (const auto& kind : creationKinds()) names.emplace(kind.name);
    return names;
  }();
  return kinds;
}

// The engine's own checks, with one more: a "kind" that is not text is refused here, where the
// engine would take it as "methodology".
nlohmann::json CompanionModelPolicy::context(const nlohmann::json& payload) {
  if (jsonMember(payload, "kind") && !jsonMember<std::string>(payload, "kind"))
    refuse(Rejected::input);
  try {
    return readCreationRequest(payload).context;
  } catch (const CreationError&) {
    refuse(Rejected::input);
  }
}

void CompanionModelPolicy::reserve(const nlohmann::json& payload, std::size_t frameBytes) {
  const auto ctx = context(payload);
  const std::size_t contextBytes = jsonSortedEscapingSlash(ctx).size();
  if (frameBytes < 1 || frameBytes > kMaximumFrameBytes || contextBytes > kMaximumContextBytes) {
    refuse(Rejected::input);
  }
  const Uuid id = *creationRequestUuid(ctx["requestId"].get_ref<const std::string&>());
  if (requestIDs_.count(id)) refuse(Rejected::duplicate);
  if (requestIDs_.size() >= kMaximumRequestIDs) refuse(Rejected::memoryFull);
  requestIDs_.insert(id);
}

bool CompanionModelPolicy::acceptsResult(const nlohmann::json& value) {
  if (!value.is_object() && !value.is_array()) return false;
  return jsonSortedEscapingSlash(value).size() <= kMaximumResultBytes;
}

}  // namespace velmira
