/*
 * Computes SHA-256 through OpenSSL's EVP interface. Sha256 keeps its digest context behind a
 * pointer, so the object can be moved. One-shot helpers hash a string, a path text as a folder
 * key, or the content of a regular file read in chunks. finish() frees and clears the context,
 * after which update() and finish() throw std::logic_error; a moved-from object has a null context
 * and throws the same way.
 */
#include "common/sha256.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <openssl/evp.h>

#include "common/small_file.h"
#include "common/unique_fd.h"

namespace velmira {

// Holds the OpenSSL context so that the header needs no OpenSSL types; the destructor frees it,
// and freeing a null context does nothing.
struct Sha256::Context {
  EVP_MD_CTX* md = nullptr;
  ~Context() { EVP_MD_CTX_free(md); }
};

namespace {

[[noreturn]] void throwOpenSsl(const char* what) { throw std::runtime_error(what); }

}  // namespace

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  context_->md = EVP_MD_CTX_new();
  if (context_->md == nullptr) throwOpenSsl("EVP_MD_CTX_new failed");
  if (EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1)
    throwOpenSsl("EVP_DigestInit_ex failed");
}

Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
  if (!context_ || context_->md == nullptr) throw std::logic_error("Sha256 used after finish");
  if (EVP_DigestUpdate(context_->md, bytes.data(), bytes.size()) != 1)
    throwOpenSsl("EVP_DigestUpdate failed");
}

Sha256Digest Sha256::finish() {
  if (!context_ || context_->md == nullptr) throw std::logic_error("Sha256 used after finish");
  Sha256Digest digest{};
  unsigned int length = 0;
  const int ok = EVP_DigestFinal_ex(context_->md, digest.data(), &length);
  // The context is freed before the result is checked, so even a failing finish ends the state.
  EVP_MD_CTX_free(context_->md);
  context_->md = nullptr;
  if (ok != 1 || length != digest.size()) throwOpenSsl("EVP_DigestFinal_ex failed");
  return digest;
}

Sha256Digest sha256(std::string_view bytes) {
  Sha256Digest digest{};
  unsigned int length = 0;
  // A length other than 32 is treated as a failure too, so a returned digest is always fully
  // written.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    throwOpenSsl("EVP_Digest failed");
  return digest;
}

std::string folderKey(std::string_view path) { return sha256Hex(sha256(path)); }

std::string sha256HexOfFile(const std::string& path) {
  const std::optional<UniqueFd> fd = openRegularFile(path);
  // A missing path is reported as ENOENT at the open step; other open errors and non-regular items
  // are thrown by openRegularFile itself.
  if (!fd) throw FileStepError(FileStep::open, ENOENT, path);
  Sha256 hash;
  std::vector<char> buffer(1 << 16);
  for (std::uint64_t at = 0;;) {
    // Reads 64 KiB at offset `at`. A short read, 0 at end of file included, ends the loop, so an
    // empty file hashes as no bytes. A file of exactly 65536 bytes takes one further read that
    // returns 0.
    const std::size_t n = readAt(fd->get(), buffer.data(), buffer.size(), at, path);
    hash.update(std::string_view(buffer.data(), n));
    at += n;
    if (n < buffer.size()) break;
  }
  return sha256Hex(hash.finish());
}

}  // namespace velmira
