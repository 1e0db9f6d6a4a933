// The byte-level kernels of the manifest scanner, in three builds that must give the same answers:
// a portable one, one on SSE2 and one on AVX2. The scanner picks the best the CPU offers once;
// tests and the fuzz target run all of them against each other.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmira::history_kernels {

enum class Isa { portable, sse2, avx2 };

struct Kernels {
  // The first byte among '"', '[', ']', '{' and '}' in [p, end), or end when there is none.
  const char* (*findStructural)(const char* p, const char* end);
  // Whether the bytes strictly between a string's quotation marks may be moved: no byte below
  // 0x20, every backslash starts one of the JSON escapes (\u with four hexadecimal digits), and
  // every byte of 0x80 or more belongs to a well-formed UTF-8 sequence.
  bool (*validString)(const char* p, std::size_t n);
  // validString for [p, p + n), copying those bytes to `to` as it goes. `to` may overlap the
  // input when it lies at or before p; on failure the bytes at `to` are unspecified.
  bool (*moveValidString)(const char* p, std::size_t n, char* to);
  // Whether the bytes are well-formed UTF-8.
  bool (*validUtf8)(const char* p, std::size_t n);
};

const Kernels& kernelsFor(Isa isa);
// The fastest build this CPU runs.
Isa bestIsa();
// Every build this CPU runs, portable first.
std::vector<Isa> availableIsas();
std::string_view isaName(Isa isa);

}  // namespace velmira::history_kernels
