/*
 * Holds the fixed table of creation kinds and turns a request payload into a plan.
 * readCreationRequest checks the kind, the request id, the goal and the schema in that order, and
 * builds a six-key context object. planCreation serialises that object with sorted keys and
 * escaped slashes, caps its size, hashes it and picks the time limit. The plan's instructions and
 * userMessage then shape the text of the turn, and only inline kinds carry the context inside the
 * user message.
 */
#include "companion/tavik_codex_request.h"

#include <array>

#include "common/creation_error.h"
#include "common/json.h"
#include "common/sha256.h"
#include "common/text.h"
#include "companion/companion_texts.h"

namespace velmira {
namespace {

namespace text = companion_text;

// Built-in schema of "skill-refine": an object whose only key is a required string "body".
constexpr std::string_view kBodySchema =
    R"({"type":"object","properties":{"body":{"type":"string"}},"required":["body"],)"
    R"("additionalProperties":false})";
// Built-in schema of "skill-step-refine": required string "title" and "content", nothing else.
constexpr std::string_view kTitleContentSchema =
    R"({"type":"object","properties":{"title":{"type":"string"},"content":{"type":"string"}},)"
    R"("required":["title","content"],"additionalProperties":false})";

// Only "skill-organization" is delivered inline, and only the two refine kinds have a built-in
// schema; every other kind needs the request to bring its own schema.
constexpr std::array<CreationKind, 8> kKinds = {{
    {"methodology", false, text::kMethodologyInstructions, text::kMethodologyPrompt,
     text::kRunningMethodologyDetail, ""},
    {"skill-organization", true, text::kPackageInstructions, text::kPackagePrompt,
     text::kRunningPackageDetail, ""},
    {"skill-create", false, text::kItemInstructions, text::kItemPrompt, text::kRunningItemDetail,
     ""},
    {"skill-refine", false, text::kItemInstructions, text::kItemPrompt, text::kRunningItemDetail,
     kBodySchema},
    {"skill-step-refine", false, text::kItemInstructions, text::kItemPrompt,
     text::kRunningItemDetail, kTitleContentSchema},
    {"methodology-module-refine", false, text::kItemInstructions, text::kItemPrompt,
     text::kRunningItemDetail, ""},
    {"role-creation", false, text::kItemInstructions, text::kItemPrompt, text::kRunningItemDetail,
     ""},
    {"role-plan-matching", false, text::kItemInstructions, text::kItemPrompt,
     text::kRunningItemDetail, ""},
}};

}  // namespace

std::span<const CreationKind> creationKinds() { return kKinds; }

const CreationKind* findCreationKind(std::string_view name) {
  // Linear search; an unknown name gives null, which readCreationRequest turns into the
  // invalid-kind error.
  for (const auto& kind : kKinds)
    if (kind.name == name) return &kind;
  return nullptr;
}

std::optional<Uuid> creationRequestUuid(std::string_view id) {
  // Only one prefix is removed: "req-req-<uuid>" leaves "req-<uuid>", which does not parse. An id
  // with no prefix is parsed as it is.
  if (id.starts_with("req-")) id.remove_prefix(4);
  return Uuid::parse(id);
}

std::uint64_t generationTimeoutSeconds(std::string_view kind, std::size_t /*contextBytes*/) {
  // The context size is ignored; only the kind chooses between 1200 and 600 seconds.
  return kind == "skill-organization" ? 1200 : 600;
}

std::string CreationPlan::instructions() const {
  std::string out(kind->instructions);
  // Non-inline kinds get their instructions unchanged.
  if (!kind->inlineDelivery) return out;
  const std::string_view from = text::kReadSentence;
  // Every occurrence is replaced. The search resumes after the inserted text, so a replacement
  // that itself contains the read sentence is not matched again.
  for (auto at = out.find(from); at != std::string::npos; at = out.find(from, at)) {
    out.replace(at, from.size(), text::kInlineSentence);
    at += text::kInlineSentence.size();
  }
  return out;
}

std::string CreationPlan::userMessage() const {
  std::string out(kind->prompt);
  if (kind->inlineDelivery) {
    out += text::kInlineSeparator;
    out += context;
  }
  return out;
}

CreationRequest readCreationRequest(const nlohmann::json& payload) {
  CreationRequest request;
  const auto* kindName = jsonMember<std::string>(payload, "kind");
  // A missing or non-string "kind" becomes "methodology"; an unknown string is refused, and that
  // check comes before all the others.
  request.kind = findCreationKind(kindName ? std::string_view(*kindName) : "methodology");
  if (!request.kind) throw CreationError(text::kInvalidKind);

  // Every later refusal throws the same invalid-request error.
  const auto invalid = [] { return CreationError(text::kInvalidRequest); };
  const auto* requestID = jsonMember<std::string>(payload, "requestId");
  if (!requestID || !creationRequestUuid(*requestID)) throw invalid();
  const auto* goal = jsonMember<std::string>(payload, "goal");
  // "prompt" is used only when "goal" is absent or not a string; a goal of 3 with a text prompt
  // takes the prompt.
  if (!goal) goal = jsonMember<std::string>(payload, "prompt");
  // Blank means whitespace only. A goal of exactly kMaximumGoalBytes bytes passes, and one byte
  // more fails.
  if (!goal || isBlank(*goal) || goal->size() > kMaximumGoalBytes) throw invalid();
  const auto* schema = jsonMember(payload, "schema");
  // An object schema from the request wins over the built-in one. A non-object schema, such as a
  // string or 5, falls back to the built-in schema, or is refused when the kind has none.
  if (schema && schema->is_object()) {
    request.schema = *schema;
  } else if (!request.kind->builtInSchema.empty()) {
    request.schema = nlohmann::json::parse(request.kind->builtInSchema);
  } else {
    throw invalid();
  }
  const auto* schemaType = jsonMember<std::string>(request.schema, "type");
  // The check applies to the request's schema and to a built-in one alike.
  if (!schemaType || *schemaType != "object") throw invalid();

  // A missing key becomes []; a present value is kept whatever its type, so a long string in
  // "resources" counts fully toward the size cap.
  const auto orEmptyList = [&payload](const char* key) {
    const auto* value = jsonMember(payload, key);
    return value ? *value : nlohmann::json::array();
  };
  // requestId is kept with its prefix; the object's keys are sorted when serialised.
  request.context = {
      {"framework", orEmptyList("framework")},
      {"goal", *goal},
      {"kind", request.kind->name},
      {"outputSchema", request.schema},
      {"requestId", *requestID},
      {"resources", orEmptyList("resources")},
  };
  return request;
}

CreationPlan planCreation(const nlohmann::json& payload) {
  CreationRequest request = readCreationRequest(payload);
  CreationPlan plan;
  plan.kind = request.kind;
  // The cap is measured on the serialised bytes, so escaped slashes and quoting count toward it.
  plan.context = jsonSortedEscapingSlash(request.context);
  if (plan.context.size() > kMaximumContextBytes) throw CreationError(text::kInputTooLarge);
  plan.requestID = request.context["requestId"].get<std::string>();
  plan.schema = std::move(request.schema);
  // The hash covers exactly the context text the model reads.
  plan.sha256 = sha256Hex(sha256(plan.context));
  plan.limitSeconds = generationTimeoutSeconds(plan.kind->name, plan.context.size());
  return plan;
}

}  // namespace velmira
