// A generation request as the engine runs it: the kind's delivery, time limit, instructions,
// prompt, running detail and schema, and the creation context the model reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/creation_limits.h"
#include "common/uuid.h"

namespace velmira {

struct CreationKind {
  std::string_view name;
  bool inlineDelivery;  // the context travels in the turn's input, not through "tavik"
  std::string_view instructions;
  std::string_view prompt;
  std::string_view runningDetail;
  // The schema used when the request brings none (JSON text; empty: none).
  std::string_view builtInSchema;
};

// Every kind, in a fixed order.
std::span<const CreationKind> creationKinds();
// The kind named `name`, or none.
const CreationKind* findCreationKind(std::string_view name);

// The UUID of a request id, after one leading "req-"; none when the rest is no UUID.
std::optional<Uuid> creationRequestUuid(std::string_view id);

// The time limit of a turn, counted from its start: 1200 s for "skill-organization", 600 s for
// every other kind; the size of the context does not change it.
std::uint64_t generationTimeoutSeconds(std::string_view kind, std::size_t contextBytes);

struct CreationPlan {
  const CreationKind* kind = nullptr;
  std::string requestID;  // unchanged, "req-" prefix included
  nlohmann::json schema;  // the schema in force
  // The creation context: compact, keys sorted, "/" escaped, UTF-8.
  std::string context;
  std::string sha256;  // of `context`, lower-case hexadecimal
  std::uint64_t limitSeconds = 0;

  // The developer instructions, with the read sentence replaced for inline delivery.
  std::string instructions() const;
  // The user message: the prompt, and for inline delivery the separator and the context.
  std::string userMessage() const;
};

// What admission and the engine both check in a creation request, and the context object the
// two measure and write. A "kind" that is absent or not text is "methodology".
struct CreationRequest {
  const CreationKind* kind = nullptr;
  nlohmann::json schema;  // the schema in force
  // {"framework", "goal", "kind", "outputSchema", "requestId", "resources"}
  nlohmann::json context;
};

// Checks, in this order, the kind, the request id, the goal and the schema. Throws CreationError:
// "AI 请求类型无效。" for an unknown kind, "创建请求无效。" for a bad request id, goal or schema.
CreationRequest readCreationRequest(const nlohmann::json& payload);

// Checks a creation request in the engine's order and builds its plan. Throws CreationError:
// "AI 请求类型无效。" for an unknown kind, "创建请求无效。" for a bad request id, goal or schema,
// "本次输入过大，请减少资料后重试。" for a context over 1,048,576 bytes.
CreationPlan planCreation(const nlohmann::json& payload);

}  // namespace velmira
