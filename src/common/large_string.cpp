#include "common/large_string.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace velmira {
namespace {
constexpr std::uintptr_t kHugePage = 2u << 20;
}  // namespace

void reserveLargeString(std::string& s, std::size_t length) {
  s.reserve(length);
#ifdef MADV_HUGEPAGE
  if (length < 2 * kHugePage) return;
  const auto data = reinterpret_cast<std::uintptr_t>(s.data());
  const auto begin = (data + kHugePage - 1) & ~(kHugePage - 1);
  const auto end = (data + s.capacity()) & ~(kHugePage - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#endif
}

void releaseLargeStringTail(std::string& s) {
  // Only strings large enough to have a mapping of their own, which goes back whole once they
  // are freed: a smaller one may be carved again from the heap, where every page handed back
  // now would be faulted in afresh, at a cost like filling it.
  constexpr std::size_t kOwnMapping = 32u << 20;
  if (s.capacity() < kOwnMapping || s.capacity() - s.size() < kHugePage) return;
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto data = reinterpret_cast<std::uintptr_t>(s.data());
  // Only pages wholly inside the room past the terminating null: the allocator's own records
  // lie outside the string's room.
  const auto begin = (data + s.size() + 1 + page - 1) & ~(page - 1);
  const auto end = (data + s.capacity() + 1) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
}

}  // namespace velmira
