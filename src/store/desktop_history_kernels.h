// The byte-level kernels of the manifest scanner, in builds that must give the same answers: a
// portable one, and ones on SSE2, AVX2 and AVX-512. The scanner picks the best the CPU offers once;
// tests and the fuzz target run all of them against each other.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace velmira::history_kernels {

// avx512 (AVX-512 F and BW) differs from avx2 only in scanString and validUtf8, the hot loops.
enum class Isa { portable, sse2, avx2, avx512 };

// The closing quotation mark of the string whose first byte after the opening mark is p: the
// next '"' that is preceded by an even number of backslashes. Null when there is none before
// end. A byte search: the same in every build.
const char* findStringEnd(const char* p, const char* end);

struct Kernels {
  // The first byte among '"', '[', ']', '{' and '}' in [p, end), or end when there is none.
  const char* (*findStructural)(const char* p, const char* end);
  // Whether the bytes strictly between a string's quotation marks may be moved: no byte below
  // 0x20, every backslash starts one of the JSON escapes (\u with four hexadecimal digits), and
  // every byte of 0x80 or more belongs to a well-formed UTF-8 sequence.
  bool (*validString)(const char* p, std::size_t n);
  // findStringEnd, also answering in `valid` whether the bytes before the closing mark pass
  // validString (the answer is unspecified when there is no closing mark).
  const char* (*scanString)(const char* p, const char* end, bool& valid);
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
