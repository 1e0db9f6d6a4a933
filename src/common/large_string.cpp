#include "common/large_string.h"

#include <sys/mman.h>

#include <cstdint>

namespace velmira {

void reserveLargeString(std::string& s, std::size_t length) {
  s.reserve(length);
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHugePage = 2u << 20;
  if (length < 2 * kHugePage) return;
  const auto data = reinterpret_cast<std::uintptr_t>(s.data());
  const auto begin = (data + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (data + s.capacity()) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

}  // namespace velmira
