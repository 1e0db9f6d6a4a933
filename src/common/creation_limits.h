// The size limits of a creation request, shared by the companion (which admits the request and
// writes its context) and the creation-context server (which reads that context back).
#pragma once

#include <cstddef>

namespace velmira {

// The goal's bytes.
inline constexpr std::size_t kMaximumGoalBytes = 120'000;
// The creation context's bytes, as written to context.json.
inline constexpr std::size_t kMaximumContextBytes = 1'048'576;

}  // namespace velmira
