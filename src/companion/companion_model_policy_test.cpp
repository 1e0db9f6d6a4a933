#include "companion/companion_model_policy.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

#include "common/creation_limits.h"
#include "common/json.h"

namespace velmira {
namespace {

using Rejected = CompanionModelPolicy::Rejected;
using json = nlohmann::json;

constexpr const char* kId = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

json request(json changes = json::object()) {
  json payload = {{"requestId", kId}, {"goal", "Plan the week"}, {"schema", {{"type", "object"}}}};
  for (auto& [key, value] : changes.items()) {
    if (value == "<absent>")
      payload.erase(key);
    else
      payload[key] = value;
  }
  return payload;
}

std::optional<Rejected> reserveError(CompanionModelPolicy& policy, const json& payload,
                                     std::size_t frameBytes = 100) {
  try {
    policy.reserve(payload, frameBytes);
  } catch (const CompanionModelPolicy::Rejection& r) {
    return r.reason;
  }
  return std::nullopt;
}

TEST(CompanionModelPolicy, ContextRefusesRequestsThatDescribeNoUsableCreation) {
  const struct {
    const char* name;
    json payload;
    bool admitted;
  } cases[] = {
      {"defaults to methodology with its own schema", request(), true},
      {"methodology needs a schema", request({{"schema", "<absent>"}}), false},
      {"kind must be text", request({{"kind", 7}}), false},
      {"kind null counts as present", request({{"kind", nullptr}}), false},
      {"unknown kind", request({{"kind", "poem"}}), false},
      {"built-in schema", request({{"kind", "skill-refine"}, {"schema", "<absent>"}}), true},
      {"non-object schema falls back to the built-in",
       request({{"kind", "skill-step-refine"}, {"schema", "x"}}), true},
      {"array schema", request({{"schema", {{"type", "array"}}}}), false},
      {"schema without type", request({{"schema", json::object()}}), false},
      {"missing request id", request({{"requestId", "<absent>"}}), false},
      {"numeric request id", request({{"requestId", 1}}), false},
      {"req- prefix", request({{"requestId", std::string("req-") + kId}}), true},
      {"lower-case id", request({{"requestId", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}}), true},
      {"double prefix", request({{"requestId", std::string("req-req-") + kId}}), false},
      {"not a uuid", request({{"requestId", "req-1234"}}), false},
      {"prompt when goal is absent", request({{"goal", "<absent>"}, {"prompt", "Draft"}}), true},
      {"prompt when goal is not text", request({{"goal", 3}, {"prompt", "Draft"}}), true},
      {"no goal at all", request({{"goal", "<absent>"}}), false},
      {"blank goal", request({{"goal", " \n\t\u3000 "}}), false},
      {"goal of exactly 120000 bytes", request({{"goal", std::string(120000, 'g')}}), true},
      {"goal of 120001 bytes", request({{"goal", std::string(120001, 'g')}}), false},
  };
  for (const auto& c : cases) {
    bool admitted = true;
    try {
      CompanionModelPolicy::context(c.payload);
    } catch (const CompanionModelPolicy::Rejection& r) {
      admitted = false;
      EXPECT_EQ(r.reason, Rejected::input) << c.name;
    }
    EXPECT_EQ(admitted, c.admitted) << c.name;
  }
}

TEST(CompanionModelPolicy, ContextKeepsTheRequestsOwnValues) {
  const auto ctx = CompanionModelPolicy::context(request({{"kind", "skill-refine"},
                                                          {"requestId", std::string("req-") + kId},
                                                          {"goal", "  spaced  "},
                                                          {"schema", "<absent>"},
                                                          {"framework", {{"a", 1}}},
                                                          {"unrelated", true}}));
  EXPECT_EQ(ctx, (json{{"requestId", std::string("req-") + kId},
                       {"kind", "skill-refine"},
                       {"goal", "  spaced  "},
                       {"framework", {{"a", 1}}},
                       {"resources", json::array()},
                       {"outputSchema",
                        {{"type", "object"},
                         {"properties", {{"body", {{"type", "string"}}}}},
                         {"required", {"body"}},
                         {"additionalProperties", false}}}}));
}

TEST(CompanionModelPolicy, ReserveAdmitsEachRequestIdOnceAndBoundsSizes) {
  CompanionModelPolicy policy;
  EXPECT_EQ(reserveError(policy, request(), 0), Rejected::input);
  EXPECT_EQ(reserveError(policy, request(), 1048576), Rejected::input);
  EXPECT_EQ(reserveError(policy, request(), 1048575), std::nullopt);
  // The same id with the prefix, and in the other letter case, is the same request.
  EXPECT_EQ(reserveError(policy, request({{"requestId", std::string("req-") + kId}})),
            Rejected::duplicate);
  EXPECT_EQ(reserveError(policy, request({{"requestId", "6f9619ff-8b86-d011-b42d-00c04fc964ff"}})),
            Rejected::duplicate);
  // A context over 1 MiB is refused even though its goal is legal: "/" counts escaped.
  EXPECT_EQ(reserveError(policy, request({{"requestId", std::string("req-") +
                                                            "00000000-0000-0000-0000-000000000001"},
                                          {"resources", std::string(530000, '/')}})),
            Rejected::input);
  EXPECT_EQ(policy.reservedCount(), 1u);
}

// The context bound is exact, and a line well inside the frame limit reaches it: each "/" the
// line carries counts twice in the context, whose serialisation escapes it.
TEST(CompanionModelPolicy, TheContextBoundIsExactAndALineCanReachIt) {
  CompanionModelPolicy policy;
  const auto base = [](const json& resources) {
    return jsonSortedEscapingSlash(
               CompanionModelPolicy::context(request({{"resources", resources}})))
        .size();
  };
  const std::size_t empty = base("");
  for (const std::size_t target : {kMaximumContextBytes, kMaximumContextBytes + 1}) {
    SCOPED_TRACE(target);
    const std::size_t extra = target - empty;
    const std::string resources = std::string(extra % 2, 'x') + std::string(extra / 2, '/');
    ASSERT_EQ(base(resources), target);
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012zx", target);
    const json payload = request({{"requestId", id}, {"resources", resources}});
    const std::size_t frameBytes =
        json({{"id", 1}, {"action", "generate"}, {"payload", payload}}).dump().size();
    ASSERT_LT(frameBytes, CompanionModelPolicy::kMaximumFrameBytes * 3 / 4);
    EXPECT_EQ(reserveError(policy, payload, frameBytes),
              target <= kMaximumContextBytes ? std::nullopt : std::optional(Rejected::input));
  }
  EXPECT_EQ(policy.reservedCount(), 1u);
}

TEST(CompanionModelPolicy, MemoryHoldsAtMost4096Ids) {
  CompanionModelPolicy policy;
  char id[40];
  for (unsigned i = 1; i < CompanionModelPolicy::kMaximumRequestIDs; ++i) {
    std::snprintf(id, sizeof id, "00000000-0000-0000-0000-%012x", i);
    ASSERT_EQ(reserveError(policy, request({{"requestId", id}})), std::nullopt);
  }
  EXPECT_EQ(policy.reservedCount(), 4095u);
  EXPECT_EQ(reserveError(policy, request()), std::nullopt);
  EXPECT_EQ(reserveError(policy, request()), Rejected::duplicate);
  EXPECT_EQ(reserveError(policy, request({{"requestId", "00000000-0000-0000-0000-ffffffffffff"}})),
            Rejected::memoryFull);
}

TEST(CompanionModelPolicy, AcceptsOnlyContainersUpToOneMebibyte) {
  const std::size_t wrapper = std::string(R"({"a":""})").size();
  EXPECT_TRUE(CompanionModelPolicy::acceptsResult({{"a", std::string(1048576 - wrapper, 'x')}}));
  EXPECT_FALSE(CompanionModelPolicy::acceptsResult({{"a", std::string(1048577 - wrapper, 'x')}}));
  EXPECT_FALSE(
      CompanionModelPolicy::acceptsResult({{"a", std::string((1048576 - wrapper) / 2 + 1, '/')}}));
  EXPECT_TRUE(CompanionModelPolicy::acceptsResult(json::array()));
  EXPECT_FALSE(CompanionModelPolicy::acceptsResult("text"));
  EXPECT_FALSE(CompanionModelPolicy::acceptsResult(42));
  EXPECT_FALSE(CompanionModelPolicy::acceptsResult(nullptr));
}

}  // namespace
}  // namespace velmira
