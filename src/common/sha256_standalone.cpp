// What of SHA-256 needs no crypto library: the digest's text form, and the digest itself
// (FIPS 180-4) for the launcher. A file of its own, so that a program that calls only these
// does not link the library.
#include <cstdint>
#include <cstring>
#include <string>

#include "common/sha256.h"

namespace velmira {
namespace {

// The 64 round constants; round i of compress() adds kRounds[i].
constexpr std::uint32_t kRounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// Right rotation by n. Callers pass n from 2 to 25, so the shift by 32 - n stays below 32.
constexpr std::uint32_t rotate(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Mixes one 64-byte block into the eight-word state.
void compress(std::uint32_t state[8], const unsigned char block[64]) {
  std::uint32_t w[64];
  // The block is read as sixteen big-endian 32-bit words: bytes 01 02 03 04 give 0x01020304.
  for (int i = 0; i < 16; ++i)
    w[i] = std::uint32_t(block[4 * i]) << 24 | std::uint32_t(block[4 * i + 1]) << 16 |
           std::uint32_t(block[4 * i + 2]) << 8 | std::uint32_t(block[4 * i + 3]);
  // Each of the remaining 48 words is built from four earlier ones, so w must be filled in index
  // order.
  for (int i = 16; i < 64; ++i) {
    const std::uint32_t s0 = rotate(w[i - 15], 7) ^ rotate(w[i - 15], 18) ^ (w[i - 15] >> 3);
    const std::uint32_t s1 = rotate(w[i - 2], 17) ^ rotate(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  // The rounds work on a copy, and the block's result is added to the state only at the end.
  std::uint32_t v[8];
  std::memcpy(v, state, sizeof v);
  for (int i = 0; i < 64; ++i) {
    const std::uint32_t s1 = rotate(v[4], 6) ^ rotate(v[4], 11) ^ rotate(v[4], 25);
    const std::uint32_t choice = (v[4] & v[5]) ^ (~v[4] & v[6]);
    const std::uint32_t t1 = v[7] + s1 + choice + kRounds[i] + w[i];
    const std::uint32_t s0 = rotate(v[0], 2) ^ rotate(v[0], 13) ^ rotate(v[0], 22);
    const std::uint32_t majority = (v[0] & v[1]) ^ (v[0] & v[2]) ^ (v[1] & v[2]);
    // s1, choice, s0 and majority were taken from the old values. The shift moves every word up
    // one place and drops v[7], and then v[4] and v[0] receive the new values.
    std::memmove(v + 1, v, 7 * sizeof v[0]);
    v[4] += t1;
    v[0] = t1 + s0 + majority;
  }
  // Each word is added, wrapping modulo 2^32, not stored.
  for (int i = 0; i < 8; ++i) state[i] += v[i];
}

}  // namespace

Sha256Digest sha256Standalone(std::string_view bytes) {
  // The fixed state that every digest starts from.
  std::uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                            0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::size_t done = 0;
  // Whole 64-byte blocks are compressed straight from the input, so at most 63 bytes are left for
  // the tail.
  for (; bytes.size() - done >= 64; done += 64)
    compress(state, reinterpret_cast<const unsigned char*>(bytes.data() + done));
  // The rest, a 1 bit, zeros and the length in bits, in one block or two.
  unsigned char tail[128] = {};
  const std::size_t rest = bytes.size() - done;
  std::memcpy(tail, bytes.data() + done, rest);
  tail[rest] = 0x80;
  // The 0x80 byte after the rest and the 8-byte length must both fit. With rest 55 that is 55 + 1
  // + 8 = 64, one block; with rest 56 it no longer fits and two blocks (128 bytes) are used.
  const std::size_t length = rest < 56 ? 64 : 128;
  const std::uint64_t bits = std::uint64_t(bytes.size()) * 8;
  // The length in bits goes big-endian into the last eight bytes of the tail: 3 input bytes give
  // 24, so the final byte is 0x18.
  for (int i = 0; i < 8; ++i) tail[length - 1 - i] = static_cast<unsigned char>(bits >> (8 * i));
  for (std::size_t offset = 0; offset < length; offset += 64) compress(state, tail + offset);
  Sha256Digest digest;
  // Each state word gives four digest bytes, most significant first.
  for (int i = 0; i < 32; ++i)
    digest[static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

// Each byte becomes two digits, high nibble first: 0xab gives "ab". reserve(64) fits all 32 bytes
// without growing.
std::string sha256Hex(const Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (const auto byte : digest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

}  // namespace velmira
