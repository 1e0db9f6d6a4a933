// A generation request as the engine runs it: the kind's delivery, time limit, instructions,
// prompt, running detail and schema, and the creation context the model reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/creation_limits.h"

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

// The kind named `name`, or none.
const CreationKind* findCreationKind(std::string_view name);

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

// Checks a creation request in the engine's order and builds its plan. Throws CreationError:
// "AI 请求类型无效。" for an unknown kind, "创建请求无效。" for a bad request id, goal or schema,
// "本次输入过大，请减少资料后重试。" for a context over 1,048,576 bytes.
CreationPlan planCreation(const nlohmann::json& payload);

}  // namespace velmira
