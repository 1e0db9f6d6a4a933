/*
 * Checks planCreation from a base "role-creation" request that each case edits. requestWith lays
 * the changes over the base and drops every key set to null. refusal returns the thrown message,
 * or an empty string when the plan is built. The tests cover the order of refusals, defaults and
 * fallbacks, the exact context text, and inline delivery.
 */
#include "companion/tavik_codex_request.h"

#include <gtest/gtest.h>

#include "common/creation_error.h"
#include "common/json.h"
#include "companion/companion_texts.h"

namespace velmira {
namespace {

using nlohmann::json;
namespace text = companion_text;

constexpr const char* kID = "req-5D2C8A50-6E2B-4B71-9C1B-3B1A2F0E9D11";

json requestWith(json changes) {
  json r = {{"kind", "role-creation"},
            {"requestId", kID},
            {"goal", "写一个角色"},
            {"schema", {{"type", "object"}}}};
  // update first writes nulls into r; the loop below then removes those keys, so null means
  // "absent".
  r.update(changes);
  for (auto it = changes.begin(); it != changes.end(); ++it)
    if (it->is_null()) r.erase(it.key());
  return r;
}

// An empty result means accepted; an exception other than CreationError is not caught here.
std::string refusal(const json& payload) {
  try {
    planCreation(payload);
  } catch (const CreationError& e) {
    return e.message();
  }
  return "";
}

TEST(CreationPlan, RefusalsInTheirOrder) {
  // Exactly the context cap in one value; the other keys push the serialised context past it.
  const std::string huge(kMaximumContextBytes, 'x');
  const struct {
    json changes;
    std::string_view message;
  } cases[] = {
      {{{"kind", "poem"}}, text::kInvalidKind},
      {{{"kind", "poem"}, {"requestId", 7}}, text::kInvalidKind},
      {{{"requestId", nullptr}}, text::kInvalidRequest},
      {{{"requestId", "req-not-a-uuid"}}, text::kInvalidRequest},
      {{{"requestId", "req-req-5D2C8A50-6E2B-4B71-9C1B-3B1A2F0E9D11"}}, text::kInvalidRequest},
      {{{"goal", " \n\t\u3000"}}, text::kInvalidRequest},
      {{{"goal", nullptr}}, text::kInvalidRequest},
      {{{"goal", std::string(kMaximumGoalBytes + 1, 'g')}}, text::kInvalidRequest},
      {{{"schema", nullptr}}, text::kInvalidRequest},
      {{{"schema", {{"type", "array"}}}}, text::kInvalidRequest},
      {{{"kind", "skill-create"}, {"schema", nullptr}}, text::kInvalidRequest},
      {{{"kind", "skill-create"}, {"schema", "text"}}, text::kInvalidRequest},
      {{{"resources", huge}}, text::kInputTooLarge},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(requestWith(c.changes)), c.message) << c.changes;
}

TEST(CreationPlan, AcceptedRequests) {
  // A goal at exactly the byte limit is accepted.
  EXPECT_EQ(refusal(requestWith({{"goal", std::string(kMaximumGoalBytes, 'g')}})), "");
  EXPECT_EQ(planCreation(requestWith({{"kind", nullptr}})).kind->name, "methodology");
  EXPECT_EQ(planCreation(requestWith({{"kind", 7}})).kind->name, "methodology");
  // A lower-case UUID with no prefix is a valid id.
  EXPECT_EQ(refusal(requestWith({{"requestId", "5d2c8a50-6e2b-4b71-9c1b-3b1a2f0e9d11"}})), "");

  // A non-string goal makes the plan take "prompt".
  const auto prompt = planCreation(requestWith({{"goal", 3}, {"prompt", "来自 prompt"}}));
  EXPECT_NE(prompt.context.find("来自 prompt"), std::string::npos);

  const auto refine = planCreation(requestWith({{"kind", "skill-refine"}, {"schema", nullptr}}));
  EXPECT_EQ(refine.schema, json::parse(R"({"type":"object","properties":{"body":{"type":"string"}},
      "required":["body"],"additionalProperties":false})"));
  // A non-object schema falls back to the kind's built-in schema.
  const auto step = planCreation(requestWith({{"kind", "skill-step-refine"}, {"schema", 5}}));
  EXPECT_EQ(step.schema["required"], json::parse(R"(["title","content"])"));
  // A request's own object schema replaces the built-in one, extra keys included.
  const auto own = planCreation(
      requestWith({{"kind", "skill-refine"}, {"schema", {{"type", "object"}, {"x", 1}}}}));
  EXPECT_EQ(own.schema, (json{{"type", "object"}, {"x", 1}}));
}

TEST(CreationPlan, ContextHasSixSortedKeysWithSlashEscaped) {
  // The goal keeps its spaces, and a null framework is removed, so the context shows [].
  const auto plan = planCreation(requestWith(
      {{"goal", "  a/b  "}, {"resources", {{{"path", "x/y"}}}}, {"framework", nullptr}}));
  EXPECT_EQ(plan.context, R"({"framework":[],"goal":"  a\/b  ","kind":"role-creation",)"
                          R"("outputSchema":{"type":"object"},"requestId":")" +
                              std::string(kID) + R"(","resources":[{"path":"x\/y"}]})");
  // SHA-256 is 32 bytes, so 64 hex digits.
  EXPECT_EQ(plan.sha256.size(), 64u);
  EXPECT_EQ(plan.limitSeconds, 600u);
  // A non-inline kind keeps its instructions and prompt unchanged.
  EXPECT_EQ(plan.instructions(), text::kItemInstructions);
  EXPECT_EQ(plan.userMessage(), text::kItemPrompt);
  EXPECT_EQ(plan.requestID, kID);
}

TEST(CreationPlan, PackageOrganisationTravelsInline) {
  const auto plan = planCreation(requestWith({{"kind", "skill-organization"}}));
  EXPECT_TRUE(plan.kind->inlineDelivery);
  EXPECT_EQ(plan.limitSeconds, 1200u);
  EXPECT_EQ(plan.userMessage(),
            std::string(text::kPackagePrompt) + std::string(text::kInlineSeparator) + plan.context);
  const auto instructions = plan.instructions();
  EXPECT_EQ(instructions.find(text::kReadSentence), std::string::npos);
  // The inline sentence sits where the read sentence was, between the package text and the goal
  // sentence.
  EXPECT_TRUE(
      instructions.starts_with("You handle one imported Tavik Skill package, not execute it. " +
                               std::string(text::kInlineSentence) + " Follow this request's goal"));
  EXPECT_EQ(planCreation(requestWith({{"kind", "methodology"}})).instructions(),
            text::kMethodologyInstructions);
}

}  // namespace
}  // namespace velmira
