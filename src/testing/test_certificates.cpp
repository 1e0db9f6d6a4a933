/*
 * Builds a throwaway certificate chain with OpenSSL: a P-256 authority that signs itself, and a
 * server certificate signed by it, both valid from an hour ago for seven days. makeCertificate
 * fills in the common fields, addExtension attaches extensions in the context of issuer and
 * subject, and sign finishes each one with SHA-256. The results are written as PEM through
 * createFile, which refuses an existing path. Any failing step throws through require.
 */
#include "testing/test_certificates.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace velmira::testing {
namespace fs = std::filesystem;

namespace {

// One deleter for every OpenSSL and stdio resource here, chosen by overload on the pointer type.
struct Freer {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(FILE* p) const { std::fclose(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer>;
using Certificate = std::unique_ptr<X509, Freer>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test TLS setup failed: ") + what);
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The issuer goes into the context so that extensions such as the authority key identifier can
  // be taken from it.
  X509V3_set_ctx(&ctx, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  require(extension != nullptr, "extension");
  // X509_add_ext adds a copy of the extension, so the one made here is freed right after.
  X509_add_ext(certificate, extension, -1);
  X509_EXTENSION_free(extension);
}

Certificate makeCertificate(EVP_PKEY* key, const std::string& commonName, X509* issuer,
                            long serial) {
  Certificate certificate(X509_new());
  X509* c = certificate.get();
  // Version value 2 means an X.509 v3 certificate, the version that carries extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Offsets are in seconds from now: not-before one hour back, and not-after seven days ahead.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 7L * 24 * 3600);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  // With no issuer the certificate names itself as its issuer, which makes it self-signed once it
  // is signed with its own key.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  return certificate;
}

void sign(X509* certificate, EVP_PKEY* key) {
  require(X509_sign(certificate, key, EVP_sha256()) > 0, "sign");
}

// A new file of `mode`, never one that is already there.
std::unique_ptr<FILE, Freer> createFile(const fs::path& path, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  require(fd >= 0, "create file");
  std::unique_ptr<FILE, Freer> file(::fdopen(fd, "w"));
  // fdopen takes over the descriptor only on success, so on failure it is closed here before
  // require throws.
  if (!file) ::close(fd);
  require(file != nullptr, "open file");
  return file;
}

void writeCertificate(const fs::path& path, X509* certificate) {
  auto file = createFile(path, 0644);
  require(PEM_write_X509(file.get(), certificate) == 1, "write certificate");
  // Flushed here so that a write error is caught; the fclose in the deleter reports nothing.
  require(std::fflush(file.get()) == 0, "write certificate");
}

}  // namespace

TestCertificates makeTestCertificates(const fs::path& folder,
                                      const std::vector<std::string>& hostNames) {
  Key caKey(EVP_EC_gen("P-256"));
  Key serverKey(EVP_EC_gen("P-256"));
  require(caKey && serverKey, "keys");

  Certificate ca = makeCertificate(caKey.get(), "Loopback Test CA", nullptr, 1);
  // The authority is its own issuer, so it is passed as both arguments.
  addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE");
  addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  sign(ca.get(), caKey.get());

  Certificate leaf = makeCertificate(serverKey.get(), "localhost", ca.get(), 2);
  std::string names = "IP:127.0.0.1";
  for (const auto& host : hostNames) names += ",DNS:" + host;
  addExtension(leaf.get(), ca.get(), NID_subject_alt_name, names);
  addExtension(leaf.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  addExtension(leaf.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  addExtension(leaf.get(), ca.get(), NID_subject_key_identifier, "hash");
  // keyid:always copies the authority's subject key identifier, which is why that extension was
  // added to the authority before it was signed.
  addExtension(leaf.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  sign(leaf.get(), caKey.get());

  TestCertificates files{folder / "ca.pem", folder / "server.pem", folder / "server-key.pem"};
  writeCertificate(files.authority, ca.get());
  writeCertificate(files.certificate, leaf.get());
  // The key is created with mode 0600, the certificates with 0644, both reduced by the umask.
  auto key = createFile(files.key, 0600);
  require(
      PEM_write_PrivateKey(key.get(), serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "write key");
  require(std::fflush(key.get()) == 0, "write key");
  return files;
}

}  // namespace velmira::testing
