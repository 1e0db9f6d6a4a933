// Room for a large string reserved at once, on huge pages where the kernel offers them.
#pragma once

#include <cstddef>
#include <string>

namespace velmira {

// Reserves room for `length` bytes in `s`. Memory this large is mapped, not touched: the kernel
// commits pages only as they are written, and advising huge pages before the first byte keeps
// those commits few (on small pages the faults cost more than filling the string).
void reserveLargeString(std::string& s, std::size_t length);

// Hands back to the kernel the whole pages of `s`'s room past its end when `s` is large (32 MiB
// or more): a large string that shrank in place keeps its capacity, but those pages then cost
// nothing until written again.
void releaseLargeStringTail(std::string& s);

}  // namespace velmira
