// What this process holds open, for tests that check nothing leaks.
#pragma once

#include <cstddef>

namespace velmira::testing {

// The number of entries in /proc/self/fd (the listing's own descriptor and "." and ".."
// included, so only differences between two counts mean anything); 0 when it cannot be read.
std::size_t openDescriptors();

}  // namespace velmira::testing
