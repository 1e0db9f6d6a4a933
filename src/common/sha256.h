// SHA-256 (OpenSSL EVP; one small digest without it), its text form and the folder key.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace velmira {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::string_view bytes);

// The same digest computed without the crypto library, for the launcher: loading and starting
// the library before the single-instance lock would be most of a second start's cost. Several
// times slower on large inputs: everything else uses sha256().
Sha256Digest sha256Standalone(std::string_view bytes);

// A running SHA-256. Movable, so states can be kept in maps; a moved-from object must not be
// used again. finish() ends the state: update() and finish() after it throw std::logic_error.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

// 64 lower-case hexadecimal digits, two per byte in byte order.
std::string sha256Hex(const Sha256Digest& digest);

// The folder key: sha256Hex of the SHA-256 of the path's bytes, exactly as given (the caller
// normalises the path first; nothing is changed here).
std::string folderKey(std::string_view path);

// The SHA-256 of a whole regular file as sha256Hex, read as an outside file (no final link
// followed, no wait on a FIFO); throws std::system_error when it cannot be read.
std::string sha256HexOfFile(const std::string& path);

}  // namespace velmira
