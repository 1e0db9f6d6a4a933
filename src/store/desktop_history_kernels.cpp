#include "store/desktop_history_kernels.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "common/text.h"

#if defined(__x86_64__) || defined(__i386__)
#define VELMIRA_HISTORY_X86 1
#include <immintrin.h>
#endif

namespace velmira::history_kernels {
namespace {

using u8 = unsigned char;

// ---------------------------------------------------------------------------------------------
// Scalar pieces, shared by every build for the rare bytes the vector loops hand back.

bool isHex(u8 c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }

// Length of the escape that starts with the backslash at s, or 0 when it is not one.
std::size_t escapeLength(const u8* s, std::size_t avail) {
  if (avail < 2) return 0;
  switch (s[1]) {
    case '"':
    case '\\':
    case '/':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      return 2;
    case 'u':
      return avail >= 6 && isHex(s[2]) && isHex(s[3]) && isHex(s[4]) && isHex(s[5]) ? 6 : 0;
    default:
      return 0;
  }
}

// One step of string validation at s: the number of bytes accepted, or 0 on failure.
std::size_t stringStep(const u8* s, std::size_t avail) {
  const u8 c = s[0];
  if (c < 0x20 || c == '"') return 0;
  if (c == '\\') return escapeLength(s, avail);
  return c < 0x80 ? 1 : utf8SequenceLength(s, avail);
}

// ---------------------------------------------------------------------------------------------
// Portable build: eight bytes at a time through the plain-ASCII runs.

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

bool hasZeroByte(std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; }

// Eight bytes that are printable ASCII other than '"' and '\\'.
bool plainWord(std::uint64_t w) {
  if (w & kHighs) return false;
  if (((w - 0x20 * kOnes) & ~w & kHighs) != 0) return false;  // some byte below 0x20
  return !hasZeroByte(w ^ ('"' * kOnes)) && !hasZeroByte(w ^ ('\\' * kOnes));
}

bool structuralByte(u8 c) { return c == '"' || c == '[' || c == ']' || c == '{' || c == '}'; }

const char* findStructuralPortable(const char* p, const char* end) {
  while (p < end && !structuralByte(static_cast<u8>(*p))) ++p;
  return p;
}

bool validStringPortable(const char* data, std::size_t n) {
  const u8* p = reinterpret_cast<const u8*>(data);
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if (plainWord(w)) {
        i += 8;
        continue;
      }
    }
    const std::size_t step = stringStep(p + i, n - i);
    if (step == 0) return false;
    i += step;
  }
  return true;
}

// The scalar builds find the end first, then check what lies before it.
template <bool (*kValid)(const char*, std::size_t)>
const char* findThenValidate(const char* p, const char* end, bool& valid) {
  const char* close = findStringEnd(p, end);
  valid = close != nullptr && kValid(p, static_cast<std::size_t>(close - p));
  return close;
}

bool validUtf8Portable(const char* p, std::size_t n) { return isValidUtf8({p, n}); }

#ifdef VELMIRA_HISTORY_X86
// ---------------------------------------------------------------------------------------------
// SSE2 build: sixteen bytes at a time; any block with a byte that needs a look goes to the
// scalar step at that byte.

const char* findStructuralSse2(const char* p, const char* end) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i caseBit = _mm_set1_epi8(0x20);  // '[' | 0x20 == '{', ']' | 0x20 == '}'
  const __m128i open = _mm_set1_epi8('{');
  const __m128i close = _mm_set1_epi8('}');
  while (end - p >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i folded = _mm_or_si128(x, caseBit);
    const __m128i hit =
        _mm_or_si128(_mm_cmpeq_epi8(x, quote),
                     _mm_or_si128(_mm_cmpeq_epi8(folded, open), _mm_cmpeq_epi8(folded, close)));
    const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
    if (mask) return p + __builtin_ctz(mask);
    p += 16;
  }
  return findStructuralPortable(p, end);
}

// Bytes of x that a string or text check must look at: every byte of 0x80 or more, and, for
// strings, bytes below 0x20, '"' and '\\'.
template <bool kString>
unsigned attentionSse2(__m128i x) {
  unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(x));
  if constexpr (kString) {
    const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    const __m128i marks =
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('"')), _mm_cmpeq_epi8(x, _mm_set1_epi8('\\')));
    mask |= static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(low, marks)));
  }
  return mask;
}

template <bool kString>
bool validateSse2(const char* data, std::size_t n) {
  const u8* p = reinterpret_cast<const u8*>(data);
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 16) {
      const unsigned mask =
          attentionSse2<kString>(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)));
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<std::size_t>(__builtin_ctz(mask));
    }
    const std::size_t step = kString ? stringStep(p + i, n - i) : utf8SequenceLength(p + i, n - i);
    if (step == 0) return false;
    i += step;
  }
  return true;
}

bool validStringSse2(const char* p, std::size_t n) { return validateSse2<true>(p, n); }
bool validUtf8Sse2(const char* p, std::size_t n) { return validateSse2<false>(p, n); }

// ---------------------------------------------------------------------------------------------
// AVX2 build: thirty-two bytes at a time. UTF-8 is checked with three nibble lookups per block
// (each pair of adjacent bytes is classified by the high and low nibble of the first and the
// high nibble of the second; the third and fourth bytes of long sequences are checked through
// the bytes two and three places back), so non-ASCII text runs as fast as ASCII.

#define VELMIRA_AVX2 __attribute__((target("avx2")))

// Error classes of a byte pair, one bit each.
constexpr u8 kTooShort = 1 << 0;      // lead byte or ASCII, then a continuation was missing
constexpr u8 kTooLong = 1 << 1;       // ASCII, then a continuation
constexpr u8 kOverlong3 = 1 << 2;     // E0 80..9F
constexpr u8 kTooLarge = 1 << 3;      // F4 90..BF, F5..FF
constexpr u8 kSurrogate = 1 << 4;     // ED A0..BF
constexpr u8 kOverlong2 = 1 << 5;     // C0..C1 then a continuation
constexpr u8 kTooLarge1000 = 1 << 6;  // F5..FF 80..8F
constexpr u8 kOverlong4 = 1 << 6;     // F0 80..8F
constexpr u8 kTwoConts = 1 << 7;      // continuation then continuation (fine inside 3/4 bytes)
constexpr u8 kCarry = kTooShort | kTooLong | kTwoConts;

VELMIRA_AVX2 __m256i table16(const u8 (&t)[16]) {
  const __m128i half = _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
  return _mm256_broadcastsi128_si256(half);
}

constexpr u8 kFirstHigh[16] = {kTooLong,
                               kTooLong,
                               kTooLong,
                               kTooLong,
                               kTooLong,
                               kTooLong,
                               kTooLong,
                               kTooLong,
                               kTwoConts,
                               kTwoConts,
                               kTwoConts,
                               kTwoConts,
                               kTooShort | kOverlong2,
                               kTooShort,
                               kTooShort | kOverlong3 | kSurrogate,
                               kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};
constexpr u8 kFirstLow[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,
                              kCarry | kOverlong2,
                              kCarry,
                              kCarry,
                              kCarry | kTooLarge,
                              kCarry | kTooLarge | kTooLarge1000,
                              kCarry | kTooLarge | kTooLarge1000,
                              kCarry | kTooLarge | kTooLarge1000,
                              kCarry | kTooLarge | kTooLarge1000,
                              kCarry | kTooLarge | kTooLarge1000,
                              kCarry | kTooLarge | kTooLarge1000,
                              kCarry | kTooLarge | kTooLarge1000,
                              kCarry | kTooLarge | kTooLarge1000,
                              kCarry | kTooLarge | kTooLarge1000 | kSurrogate,
                              kCarry | kTooLarge | kTooLarge1000,
                              kCarry | kTooLarge | kTooLarge1000};
constexpr u8 kSecondHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort};

struct Utf8Avx2 {
  __m256i firstHigh, firstLow, secondHigh, nibble, incompleteMax;
  __m256i previous = _mm256_setzero_si256();
  __m256i previousIncomplete = _mm256_setzero_si256();
  __m256i error = _mm256_setzero_si256();

  VELMIRA_AVX2 Utf8Avx2()
      : firstHigh(table16(kFirstHigh)),
        firstLow(table16(kFirstLow)),
        secondHigh(table16(kSecondHigh)),
        nibble(_mm256_set1_epi8(0x0F)),
        // A block may end inside a sequence only where the next block continues it.
        incompleteMax(_mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                       static_cast<char>(0xC0 - 1))) {}

  template <int N>
  VELMIRA_AVX2 __m256i prev(__m256i input) const {
    const __m256i carried = _mm256_permute2x128_si256(previous, input, 0x21);
    return _mm256_alignr_epi8(input, carried, 16 - N);
  }

  VELMIRA_AVX2 void add(__m256i input) {
    if (_mm256_movemask_epi8(input) == 0) {
      error = _mm256_or_si256(error, previousIncomplete);
      previous = input;
      previousIncomplete = _mm256_setzero_si256();
      return;
    }
    const __m256i prev1 = prev<1>(input);
    const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble);
    const __m256i lo1 = _mm256_and_si256(prev1, nibble);
    const __m256i hi2 = _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble);
    const __m256i special = _mm256_and_si256(
        _mm256_and_si256(_mm256_shuffle_epi8(firstHigh, hi1), _mm256_shuffle_epi8(firstLow, lo1)),
        _mm256_shuffle_epi8(secondHigh, hi2));
    const __m256i third = _mm256_subs_epu8(prev<2>(input), _mm256_set1_epi8(0xE0 - 0x80));
    const __m256i fourth = _mm256_subs_epu8(prev<3>(input), _mm256_set1_epi8(0xF0 - 0x80));
    const __m256i must23 =
        _mm256_and_si256(_mm256_or_si256(third, fourth), _mm256_set1_epi8(static_cast<char>(0x80)));
    error = _mm256_or_si256(error, _mm256_xor_si256(must23, special));
    previousIncomplete = _mm256_subs_epu8(input, incompleteMax);
    previous = input;
  }

  VELMIRA_AVX2 bool valid() {
    error = _mm256_or_si256(error, previousIncomplete);
    return _mm256_testz_si256(error, error);
  }
};

VELMIRA_AVX2 const char* findStructuralAvx2(const char* p, const char* end) {
  const __m256i quote = _mm256_set1_epi8('"');
  const __m256i caseBit = _mm256_set1_epi8(0x20);
  const __m256i open = _mm256_set1_epi8('{');
  const __m256i close = _mm256_set1_epi8('}');
  while (end - p >= 32) {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i folded = _mm256_or_si256(x, caseBit);
    const __m256i hit = _mm256_or_si256(
        _mm256_cmpeq_epi8(x, quote),
        _mm256_or_si256(_mm256_cmpeq_epi8(folded, open), _mm256_cmpeq_epi8(folded, close)));
    const unsigned mask = static_cast<unsigned>(_mm256_movemask_epi8(hit));
    if (mask) return p + __builtin_ctz(mask);
    p += 32;
  }
  return findStructuralSse2(p, end);
}

VELMIRA_AVX2 std::uint64_t mask64(__m256i lo, __m256i hi) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

VELMIRA_AVX2 std::uint64_t equal64(__m256i lo, __m256i hi, char c) {
  const __m256i v = _mm256_set1_epi8(c);
  return mask64(_mm256_cmpeq_epi8(lo, v), _mm256_cmpeq_epi8(hi, v));
}

VELMIRA_AVX2 __m256i below20(__m256i x) {
  return _mm256_cmpeq_epi8(_mm256_min_epu8(x, _mm256_set1_epi8(0x1F)), x);
}

// The bytes that may follow an escaping backslash, but for the backslash itself (a run of
// backslashes is sorted out by escapedBytes) and for "u", which is checked with its digits:
// '"' 22, '/' 2F, 'b' 62, 'f' 66, 'n' 6E, 'r' 72, 't' 74, as one bit per high nibble that the
// low nibble's entry must share.
constexpr u8 kEscapeHigh[16] = {0, 0, 1, 0, 0, 0, 2, 4, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr u8 kEscapeLow[16] = {0, 0, 1 | 2 | 4, 0, 4, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 1};

VELMIRA_AVX2 __m256i notSimpleEscape(__m256i x, __m256i high, __m256i low, __m256i nibble) {
  const __m256i hi = _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
  const __m256i lo = _mm256_shuffle_epi8(low, _mm256_and_si256(x, nibble));
  return _mm256_cmpeq_epi8(_mm256_and_si256(hi, lo), _mm256_setzero_si256());
}

// 0-9, A-F and a-f.
VELMIRA_AVX2 __m256i hexDigit(__m256i x) {
  const __m256i digit = _mm256_sub_epi8(x, _mm256_set1_epi8('0'));
  const __m256i letter =
      _mm256_sub_epi8(_mm256_or_si256(x, _mm256_set1_epi8(0x20)), _mm256_set1_epi8('a'));
  return _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(digit, _mm256_set1_epi8(9)), digit),
                         _mm256_cmpeq_epi8(_mm256_min_epu8(letter, _mm256_set1_epi8(5)), letter));
}

constexpr std::uint64_t kEvenBits = 0x5555555555555555ULL;
constexpr std::uint64_t kOddBits = ~kEvenBits;

// The bytes of a 64-byte chunk that an escaping backslash escapes, other than backslashes: the
// byte after each run of backslashes of odd length. `carry` is 1 when the previous chunk ended
// in an escaping backslash, and is updated for the next chunk. A run that starts on an even
// position (counting the carried escape) has odd length exactly when it ends before an odd
// position; adding the run's first bit to the mask carries to the byte after the run.
inline std::uint64_t escapedBytes(std::uint64_t backslashes, std::uint64_t& carry) {
  // Most chunks hold no backslash: then only a carried escape marks the first byte.
  if (backslashes == 0) return std::exchange(carry, 0);
  const std::uint64_t starts = backslashes & ~(backslashes << 1);
  const std::uint64_t evenStartMask = kEvenBits ^ carry;
  const std::uint64_t evenStarts = starts & evenStartMask;
  const std::uint64_t oddStarts = starts & ~evenStartMask;
  const std::uint64_t evenCarries = backslashes + evenStarts;
  std::uint64_t oddCarries;
  const bool endsOdd = __builtin_add_overflow(backslashes, oddStarts, &oddCarries);
  oddCarries |= carry;
  carry = endsOdd ? 1 : 0;
  const std::uint64_t evenCarryEnds = evenCarries & ~backslashes;
  const std::uint64_t oddCarryEnds = oddCarries & ~backslashes;
  return (evenCarryEnds & kOddBits) | (oddCarryEnds & kEvenBits);
}

// Sixty-four bytes at a time. For strings, every check is a mask over the chunk: control bytes
// fail, a quotation mark must be escaped, every escaped byte must be one of the escapes, and
// the four bytes after an escaped "u" must be hexadecimal digits.
template <bool kString>
VELMIRA_AVX2 bool validateAvx2(const char* data, std::size_t n) {
  const u8* p = reinterpret_cast<const u8*>(data);
  Utf8Avx2 utf8;
  const __m256i escapeHigh = table16(kEscapeHigh);
  const __m256i escapeLow = table16(kEscapeLow);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  std::uint64_t carry = 0;        // the next chunk starts with an escaped byte
  std::uint64_t digitsCarry = 0;  // digits of a "\u" that the next chunk must start with
  alignas(32) u8 tail[64];
  for (std::size_t i = 0; i < n; i += 64) {
    const u8* chunk = p + i;
    std::uint64_t live = ~0ULL;
    if (n - i < 64) {
      // The zero padding acts as a byte that ends every sequence and fits no escape.
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, chunk, n - i);
      chunk = tail;
      live = (1ULL << (n - i)) - 1;
    }
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 32));
    if constexpr (kString) {
      if (mask64(below20(lo), below20(hi)) & live) return false;
      const std::uint64_t backslashes = equal64(lo, hi, '\\') & live;
      const std::uint64_t escaped = escapedBytes(backslashes, carry);
      if (equal64(lo, hi, '"') & live & ~escaped) return false;
      std::uint64_t digits = digitsCarry;
      if (escaped) {
        const std::uint64_t units = equal64(lo, hi, 'u') & escaped;
        const std::uint64_t other = escaped & ~units;
        if (other & mask64(notSimpleEscape(lo, escapeHigh, escapeLow, nibble),
                           notSimpleEscape(hi, escapeHigh, escapeLow, nibble)))
          return false;
        digits |= (units << 1) | (units << 2) | (units << 3) | (units << 4);
        digitsCarry = (units >> 63) | (units >> 62) | (units >> 61) | (units >> 60);
      } else {
        digitsCarry = 0;
      }
      if (digits && (digits & ~mask64(hexDigit(lo), hexDigit(hi)))) return false;
    }
    utf8.add(lo);
    utf8.add(hi);
  }
  // A string may not end in an escaping backslash or before the digits of its "\u".
  if (kString && n % 64 == 0 && (carry | digitsCarry) != 0) return false;
  return utf8.valid();
}

// findStringEnd and validString in one pass: the closing mark is the first quotation mark that
// escapedBytes does not mark as escaped (an odd run of backslashes before it), and every check
// of validateAvx2 is limited to the bytes before it.
constexpr u8 kPrefixBytes[128] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

VELMIRA_AVX2 const char* scanStringAvx2(const char* data, const char* end, bool& valid) {
  const u8* p = reinterpret_cast<const u8*>(data);
  const auto n = static_cast<std::size_t>(end - data);
  Utf8Avx2 utf8;
  const __m256i escapeHigh = table16(kEscapeHigh);
  const __m256i escapeLow = table16(kEscapeLow);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  std::uint64_t carry = 0;
  std::uint64_t digitsCarry = 0;
  bool ok = true;
  alignas(32) u8 tail[64];
  for (std::size_t i = 0; i < n; i += 64) {
    const u8* chunk = p + i;
    std::uint64_t live = ~0ULL;
    if (n - i < 64) {
      std::memset(tail, 0, sizeof tail);
      std::memcpy(tail, chunk, n - i);
      chunk = tail;
      live = (1ULL << (n - i)) - 1;
    }
    // The loop does too much per byte for the hardware to stream memory ahead by itself.
    if (n - i >= 2048) _mm_prefetch(reinterpret_cast<const char*>(chunk) + 2048, _MM_HINT_T0);
    __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk));
    __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunk + 32));
    const std::uint64_t backslashes = equal64(lo, hi, '\\') & live;
    const std::uint64_t escaped = escapedBytes(backslashes, carry);
    const std::uint64_t closing = equal64(lo, hi, '"') & live & ~escaped;
    const int closeAt = closing ? __builtin_ctzll(closing) : 64;
    if (ok) {
      const std::uint64_t inside = closeAt == 64 ? live : (1ULL << closeAt) - 1;
      if (mask64(below20(lo), below20(hi)) & inside) ok = false;
      const std::uint64_t escapedInside = escaped & inside;
      std::uint64_t digits = digitsCarry;
      digitsCarry = 0;
      if (escapedInside) {
        const std::uint64_t units = equal64(lo, hi, 'u') & escapedInside;
        if ((escapedInside & ~units) & mask64(notSimpleEscape(lo, escapeHigh, escapeLow, nibble),
                                              notSimpleEscape(hi, escapeHigh, escapeLow, nibble)))
          ok = false;
        digits |= (units << 1) | (units << 2) | (units << 3) | (units << 4);
        digitsCarry = (units >> 63) | (units >> 62) | (units >> 61) | (units >> 60);
      }
      if (digits && (digits & ~(mask64(hexDigit(lo), hexDigit(hi)) & inside))) ok = false;
      if (closeAt < 64) {
        // Bytes from the closing mark on are no part of the string: zero them for the UTF-8
        // check, where they end any sequence still open.
        const u8* prefix = kPrefixBytes + 64 - closeAt;
        lo = _mm256_and_si256(lo, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix)));
        hi =
            _mm256_and_si256(hi, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prefix + 32)));
      }
      utf8.add(lo);
      utf8.add(hi);
    }
    if (closeAt < 64) {
      valid = ok && digitsCarry == 0 && utf8.valid();
      return data + i + static_cast<std::size_t>(closeAt);
    }
  }
  valid = false;
  return nullptr;
}

VELMIRA_AVX2 bool validStringAvx2(const char* p, std::size_t n) { return validateAvx2<true>(p, n); }
VELMIRA_AVX2 bool validUtf8Avx2(const char* p, std::size_t n) { return validateAvx2<false>(p, n); }

// ---------------------------------------------------------------------------------------------
// AVX-512 build of scanString: the AVX2 algorithm on whole 64-byte registers, where every
// comparison yields its 64-bit mask directly and the tail is a masked load.

#define VELMIRA_AVX512 __attribute__((target("avx512f,avx512bw")))

// GCC 12's AVX-512 headers fill unused operands with deliberately undefined values, which its
// own uninitialised-value warnings then flag inside the inlined intrinsics. (Clang knows no
// -Wmaybe-uninitialized and has no such warnings here.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// A 16-byte table in each of the four lanes (the lookups are lane by lane).
VELMIRA_AVX512 __m512i table64(const u8 (&t)[16]) {
  u8 lanes[64];
  for (int lane = 0; lane < 4; ++lane) std::memcpy(lanes + 16 * lane, t, 16);
  return _mm512_loadu_si512(lanes);
}

struct Utf8Avx512 {
  __m512i firstHigh, firstLow, secondHigh, nibble, incompleteMax;
  __m512i previous = _mm512_setzero_si512();
  __m512i previousIncomplete = _mm512_setzero_si512();
  __m512i error = _mm512_setzero_si512();

  VELMIRA_AVX512 Utf8Avx512()
      : firstHigh(table64(kFirstHigh)),
        firstLow(table64(kFirstLow)),
        secondHigh(table64(kSecondHigh)),
        nibble(_mm512_set1_epi8(0x0F)),
        incompleteMax(_mm512_mask_blend_epi8(
            0xE000000000000000ULL, _mm512_set1_epi8(-1),
            _mm512_set_epi64(static_cast<long long>(0xBFDFEF0000000000ULL), 0, 0, 0, 0, 0, 0, 0))) {
  }

  // The input shifted by N bytes, with the last N bytes of the previous block in front.
  template <int N>
  VELMIRA_AVX512 __m512i prev(__m512i input) const {
    const __m512i lanes = _mm512_alignr_epi64(input, previous, 6);  // each lane's predecessor
    return _mm512_alignr_epi8(input, lanes, 16 - N);
  }

  VELMIRA_AVX512 void add(__m512i input) {
    if (_mm512_movepi8_mask(input) == 0) {
      error = _mm512_or_si512(error, previousIncomplete);
      previous = input;
      previousIncomplete = _mm512_setzero_si512();
      return;
    }
    const __m512i prev1 = prev<1>(input);
    const __m512i hi1 = _mm512_and_si512(_mm512_srli_epi16(prev1, 4), nibble);
    const __m512i lo1 = _mm512_and_si512(prev1, nibble);
    const __m512i hi2 = _mm512_and_si512(_mm512_srli_epi16(input, 4), nibble);
    const __m512i special = _mm512_and_si512(
        _mm512_and_si512(_mm512_shuffle_epi8(firstHigh, hi1), _mm512_shuffle_epi8(firstLow, lo1)),
        _mm512_shuffle_epi8(secondHigh, hi2));
    const __m512i third = _mm512_subs_epu8(prev<2>(input), _mm512_set1_epi8(0xE0 - 0x80));
    const __m512i fourth = _mm512_subs_epu8(prev<3>(input), _mm512_set1_epi8(0xF0 - 0x80));
    const __m512i must23 =
        _mm512_and_si512(_mm512_or_si512(third, fourth), _mm512_set1_epi8(static_cast<char>(0x80)));
    error = _mm512_or_si512(error, _mm512_xor_si512(must23, special));
    previousIncomplete = _mm512_subs_epu8(input, incompleteMax);
    previous = input;
  }

  VELMIRA_AVX512 bool valid() {
    error = _mm512_or_si512(error, previousIncomplete);
    return _mm512_test_epi64_mask(error, error) == 0;
  }
};

// validUtf8 a whole register at a time; past the end the masked load reads zeros, which end
// every sequence.
VELMIRA_AVX512 bool validUtf8Avx512(const char* data, std::size_t n) {
  Utf8Avx512 utf8;
  std::size_t i = 0;
  for (; n - i >= 64; i += 64) utf8.add(_mm512_loadu_si512(data + i));
  if (i < n) utf8.add(_mm512_maskz_loadu_epi8((1ULL << (n - i)) - 1, data + i));
  return utf8.valid();
}

VELMIRA_AVX512 const char* scanStringAvx512(const char* data, const char* end, bool& valid) {
  const auto n = static_cast<std::size_t>(end - data);
  Utf8Avx512 utf8;
  const __m512i escapeHigh = table64(kEscapeHigh);
  const __m512i escapeLow = table64(kEscapeLow);
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  const __m512i backslash = _mm512_set1_epi8('\\');
  const __m512i quote = _mm512_set1_epi8('"');
  const __m512i space = _mm512_set1_epi8(0x20);
  const __m512i letterU = _mm512_set1_epi8('u');
  std::uint64_t carry = 0;
  std::uint64_t digitsCarry = 0;
  bool ok = true;
  for (std::size_t i = 0; i < n; i += 64) {
    const char* chunk = data + i;
    const std::uint64_t live = n - i >= 64 ? ~0ULL : (1ULL << (n - i)) - 1;
    if (n - i >= 2048) _mm_prefetch(chunk + 2048, _MM_HINT_T0);
    // Bytes past the input read as zero, which ends every sequence and fits no escape.
    __m512i x = n - i >= 64 ? _mm512_loadu_si512(chunk) : _mm512_maskz_loadu_epi8(live, chunk);
    const std::uint64_t backslashes = _mm512_cmpeq_epi8_mask(x, backslash) & live;
    const std::uint64_t escaped = escapedBytes(backslashes, carry);
    const std::uint64_t closing = _mm512_cmpeq_epi8_mask(x, quote) & live & ~escaped;
    const int closeAt = closing ? __builtin_ctzll(closing) : 64;
    if (ok) {
      const std::uint64_t inside = closeAt == 64 ? live : (1ULL << closeAt) - 1;
      if (_mm512_cmplt_epu8_mask(x, space) & inside) ok = false;
      const std::uint64_t escapedInside = escaped & inside;
      std::uint64_t digits = digitsCarry;
      digitsCarry = 0;
      if (escapedInside) {
        const std::uint64_t units = _mm512_cmpeq_epi8_mask(x, letterU) & escapedInside;
        const __m512i hi =
            _mm512_shuffle_epi8(escapeHigh, _mm512_and_si512(_mm512_srli_epi16(x, 4), nibble));
        const __m512i lo = _mm512_shuffle_epi8(escapeLow, _mm512_and_si512(x, nibble));
        const std::uint64_t simple = _mm512_test_epi8_mask(hi, lo);
        if (escapedInside & ~units & ~simple) ok = false;
        digits |= (units << 1) | (units << 2) | (units << 3) | (units << 4);
        digitsCarry = (units >> 63) | (units >> 62) | (units >> 61) | (units >> 60);
      }
      if (digits) {
        const std::uint64_t hex =
            _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, _mm512_set1_epi8('0')), _mm512_set1_epi8(9)) |
            _mm512_cmple_epu8_mask(
                _mm512_sub_epi8(_mm512_or_si512(x, space), _mm512_set1_epi8('a')),
                _mm512_set1_epi8(5));
        if (digits & ~(hex & inside)) ok = false;
      }
      if (closeAt < 64) x = _mm512_maskz_mov_epi8(inside, x);
      utf8.add(x);
    }
    if (closeAt < 64) {
      valid = ok && digitsCarry == 0 && utf8.valid();
      return data + i + static_cast<std::size_t>(closeAt);
    }
  }
  valid = false;
  return nullptr;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif  // VELMIRA_HISTORY_X86

constexpr Kernels kPortable{findStructuralPortable, validStringPortable,
                            findThenValidate<validStringPortable>, validUtf8Portable};
#ifdef VELMIRA_HISTORY_X86
constexpr Kernels kSse2{findStructuralSse2, validStringSse2, findThenValidate<validStringSse2>,
                        validUtf8Sse2};
constexpr Kernels kAvx2{findStructuralAvx2, validStringAvx2, scanStringAvx2, validUtf8Avx2};
constexpr Kernels kAvx512{findStructuralAvx2, validStringAvx2, scanStringAvx512, validUtf8Avx512};
#endif

bool cpuHas(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return true;
#ifdef VELMIRA_HISTORY_X86
    case Isa::sse2:
      return true;  // part of every x86-64 CPU
    case Isa::avx2:
      return __builtin_cpu_supports("avx2");
    case Isa::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
#endif
    default:
      return false;
  }
}

}  // namespace

const char* findStringEnd(const char* p, const char* end) {
  const char* from = p;
  for (;;) {
    const auto* q =
        static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
    if (q == nullptr) return nullptr;
    const char* back = q;
    while (back > from && back[-1] == '\\') --back;
    if (((q - back) & 1) == 0) return q;
    from = q + 1;
  }
}

const Kernels& kernelsFor(Isa isa) {
#ifdef VELMIRA_HISTORY_X86
  if (isa == Isa::avx512 && cpuHas(Isa::avx512)) return kAvx512;
  if ((isa == Isa::avx2 || isa == Isa::avx512) && cpuHas(Isa::avx2)) return kAvx2;
  if (isa != Isa::portable) return kSse2;
#endif
  (void)isa;
  return kPortable;
}

Isa bestIsa() {
  static const Isa best = cpuHas(Isa::avx512) ? Isa::avx512
                          : cpuHas(Isa::avx2) ? Isa::avx2
                          : cpuHas(Isa::sse2) ? Isa::sse2
                                              : Isa::portable;
  return best;
}

std::vector<Isa> availableIsas() {
  std::vector<Isa> isas;
  for (Isa isa : {Isa::portable, Isa::sse2, Isa::avx2, Isa::avx512})
    if (cpuHas(isa)) isas.push_back(isa);
  return isas;
}

std::string_view isaName(Isa isa) {
  switch (isa) {
    case Isa::portable:
      return "portable";
    case Isa::sse2:
      return "sse2";
    case Isa::avx2:
      return "avx2";
    case Isa::avx512:
      return "avx512";
  }
  return "portable";
}

}  // namespace velmira::history_kernels
