#include "common/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmira {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> makeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (std::uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
  return table;
}

constexpr auto kDecode = makeDecodeTable();

#if defined(__x86_64__)
// Saves send megabytes of Base64 per chunk, so decoding must keep pace with the disk. 32 characters
// become 24 bytes per step: classify each character by its nibbles (any character outside the
// alphabet, "=" included, fails the whole text), add the per-range offset that maps it to its
// 6-bit value, then pack four values into three bytes. Writes 32 bytes per step, so the caller
// leaves 8 bytes of room after the output. Answers how many input characters it consumed (a
// multiple of 32), or none when it met a character outside the alphabet.
__attribute__((target("avx2"))) std::optional<std::size_t> decodeAvx2(const unsigned char* in,
                                                                      std::size_t inputs,
                                                                      unsigned char* out,
                                                                      std::size_t room) {
  const __m256i lutLo = _mm256_setr_epi8(
      0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B,
      0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B,
      0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(
      0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
      0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0,
                                           0, 0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0,
                                           0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                        2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);

  std::size_t used = 0;
  for (; used + 32 <= inputs && room >= 32; used += 32, in += 32, out += 24, room -= 24) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(v, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(v, mask2F);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    if (!_mm256_testz_si256(lo, hi)) return std::nullopt;
    const __m256i isSlash = _mm256_cmpeq_epi8(v, mask2F);
    const __m256i roll = _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(isSlash, hiNibbles));
    v = _mm256_add_epi8(v, roll);
    const __m256i pairs = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    words = _mm256_shuffle_epi8(words, pack);
    words = _mm256_permutevar8x32_epi32(words, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), words);
  }
  return used;
}

const bool kHasAvx2 = __builtin_cpu_supports("avx2");
#endif

}  // namespace

namespace {

std::optional<std::string> decode(std::string_view text, [[maybe_unused]] bool vector) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::string();

  std::size_t padding = 0;
  if (text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;

  std::string out;
  out.resize(text.size() / 4 * 3 - padding);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  std::size_t groups = text.size() / 4;

#if defined(__x86_64__)
  // The vector path stops short of the final group (it may hold padding) and of the last 8
  // output bytes (it stores 32 at a time).
  if (vector && groups > 1) {
    const auto used = decodeAvx2(in, (groups - 1) * 4, o, out.size());
    if (!used) return std::nullopt;
    in += *used;
    o += *used / 4 * 3;
    groups -= *used / 4;
  }
#endif

  // Every group but the last has four alphabet characters.
  for (std::size_t g = 0; g + 1 < groups; ++g, in += 4, o += 3) {
    const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]], c = kDecode[in[2]],
                        d = kDecode[in[3]];
    if ((a | b | c | d) & 0xC0) return std::nullopt;
    const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
    o[0] = static_cast<unsigned char>(v >> 16);
    o[1] = static_cast<unsigned char>(v >> 8);
    o[2] = static_cast<unsigned char>(v);
  }

  const std::uint32_t a = kDecode[in[0]], b = kDecode[in[1]];
  const std::uint32_t c = padding >= 2 ? 0 : kDecode[in[2]];
  const std::uint32_t d = padding >= 1 ? 0 : kDecode[in[3]];
  if ((a | b | c | d) & 0xC0) return std::nullopt;
  const std::uint32_t v = a << 18 | b << 12 | c << 6 | d;
  o[0] = static_cast<unsigned char>(v >> 16);
  if (padding < 2) o[1] = static_cast<unsigned char>(v >> 8);
  if (padding < 1) o[2] = static_cast<unsigned char>(v);
  return out;
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view text) {
#if defined(__x86_64__)
  return decode(text, kHasAvx2);
#else
  return decode(text, false);
#endif
}

std::optional<std::string> detail::base64DecodePortable(std::string_view text) {
  return decode(text, false);
}

namespace {

// Two characters for every 12 bits: half the lookups of one table entry per character.
constexpr std::array<char, 8192> makePairTable() {
  std::array<char, 8192> table{};
  for (std::size_t i = 0; i < 4096; ++i) {
    table[2 * i] = kAlphabet[i >> 6];
    table[2 * i + 1] = kAlphabet[i & 63];
  }
  return table;
}

constexpr auto kPairs = makePairTable();

// Every whole group of three bytes from `i` on, while `i + 3 <= end`; answers the new `i`.
std::size_t encodeGroups(const unsigned char* in, std::size_t i, std::size_t end, char* out) {
  for (; i + 3 <= end; i += 3, out += 4) {
    const std::uint32_t v = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
    std::memcpy(out, &kPairs[2 * (v >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (v & 0xFFF)], 2);
  }
  return i;
}

#if defined(__x86_64__)
// 24 bytes become 32 characters per step. The load starts 4 bytes early so that each 128-bit
// lane holds its 12 bytes at a fixed place; the shuffle spreads each group of three over four
// bytes, two multiplies move the four 6-bit fields into place, and the values are mapped to the
// alphabet by adding a per-range offset. Reads from 4 bytes before `i` to 28 after it.
__attribute__((target("avx2"))) std::size_t encodeAvx2(const unsigned char* in, std::size_t i,
                                                       std::size_t end, char* out) {
  const __m256i spread = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14,
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19,
                                           -16, 0, 0, 65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4,
                                           -4, -19, -16, 0, 0);
  for (; i + 28 <= end; i += 24, out += 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4));
    v = _mm256_shuffle_epi8(v, spread);
    const __m256i high = _mm256_mulhi_epu16(_mm256_and_si256(v, _mm256_set1_epi32(0x0FC0FC00)),
                                            _mm256_set1_epi32(0x04000040));
    const __m256i low = _mm256_mullo_epi16(_mm256_and_si256(v, _mm256_set1_epi32(0x003F03F0)),
                                           _mm256_set1_epi32(0x01000010));
    v = _mm256_or_si256(high, low);
    // 0..25 take offset 0 ("A"), 26..51 offset 1 ("a"), 52..61 the digits, then "+" and "/".
    __m256i range = _mm256_subs_epu8(v, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(v, _mm256_set1_epi8(25)));
    v = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return i;
}
#endif

std::string encode(std::string_view bytes, [[maybe_unused]] bool vector) {
  std::string out;
  out.resize((bytes.size() + 2) / 3 * 4);
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  char* o = out.data();
  std::size_t i = 0;
#if defined(__x86_64__)
  // The vector path reads 4 bytes before where it starts: two groups go first.
  if (vector && n >= 6 + 28) {
    i = encodeGroups(in, 0, 6, o);
    const std::size_t at = encodeAvx2(in, i, n, o + 8);
    o += 8 + (at - i) / 3 * 4;
    i = at;
  }
#endif
  const std::size_t at = encodeGroups(in, i, n, o);
  o += (at - i) / 3 * 4;
  i = at;
  if (const std::size_t rest = n - i; rest > 0) {
    std::uint32_t v = std::uint32_t{in[i]} << 16;
    if (rest == 2) v |= std::uint32_t{in[i + 1]} << 8;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

}  // namespace

std::string base64Encode(std::string_view bytes) {
#if defined(__x86_64__)
  return encode(bytes, kHasAvx2);
#else
  return encode(bytes, false);
#endif
}

std::string detail::base64EncodePortable(std::string_view bytes) { return encode(bytes, false); }

}  // namespace velmira
