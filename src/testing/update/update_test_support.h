// Test archives and keys for the update framework: ZIP files made with libarchive, Ed25519 keys
// made fresh for each run.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.h"
#include "testing/temp_dir.h"
#include "testing/update/test_zip.h"

namespace velmira::testing {

// Archives the tests mean to make: every entry is written.
inline std::string makeZip(const std::vector<ZipEntry>& entries) {
  int refused = 0;
  std::string zip = buildZip(entries, &refused);
  // A refused entry records a test failure, but the archive is still returned, so the test goes on
  // with what was written.
  EXPECT_EQ(refused, 0);
  return zip;
}

inline std::string withUnixMode(const std::string& zip, const std::string& name, unsigned mode) {
  auto changed = setUnixMode(zip, name, mode);
  // A missing entry fails the test, and the archive comes back unchanged so that the caller can
  // carry on.
  if (!changed) ADD_FAILURE() << "no entry " << name;
  return changed.value_or(zip);
}

// A bundle folder's archive: Info.json with `version`, an executable and a marker file.
inline std::vector<ZipEntry> bundleEntries(const std::string& version,
                                           const std::string& bundle = "Velmira.app") {
  // Folders come before their contents, each named with a trailing slash; the link's target is
  // relative to its own folder, so it leads to the marker file next to it.
  return {
      {ZipEntry::folder, bundle + "/"},
      {ZipEntry::folder, bundle + "/Contents/"},
      {ZipEntry::file, bundle + "/Contents/Info.json",
       "{\"CFBundleShortVersionString\": \"" + version + "\"}"},
      {ZipEntry::folder, bundle + "/Contents/MacOS/"},
      {ZipEntry::file, bundle + "/Contents/MacOS/Velmira", "#!/bin/sh\n", 0755},
      {ZipEntry::file, bundle + "/Contents/marker", version},
      {ZipEntry::link, bundle + "/Contents/current", "marker"},
  };
}

class TestSigningKey {
 public:
  // Each object gets a fresh Ed25519 key, so signatures from one test never verify against another
  // test's public key.
  TestSigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestSigningKey() { EVP_PKEY_free(key_); }
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  std::string publicKey() const {
    // An Ed25519 public key is 32 raw bytes and a signature 64, the sizes verifyUpdateSignature
    // insists on.
    unsigned char raw[32];
    size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &length);
    return base64Encode(std::string(reinterpret_cast<char*>(raw), length));
  }
  std::string sign(const std::string& bytes) const {
    unsigned char signature[64];
    size_t length = sizeof signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 signs the whole message in one pass, so no digest is named and EVP_DigestSign is a
    // single call.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                   bytes.size());
    EVP_MD_CTX_free(ctx);
    return base64Encode(std::string(reinterpret_cast<char*>(signature), length));
  }

 private:
  EVP_PKEY* key_;
};

// Writes a bundle folder like the one bundleEntries() packs.
inline void writeBundle(const std::filesystem::path& bundle, const std::string& version,
                        int extraFiles = 0) {
  // Unlike bundleEntries, this writes no current link; with extraFiles it also adds part-0, part-1
  // and so on, each holding the version.
  std::filesystem::create_directories(bundle / "Contents" / "MacOS");
  writeFile(bundle / "Contents" / "Info.json",
            "{\"CFBundleShortVersionString\": \"" + version + "\"}");
  writeFile(bundle / "Contents" / "MacOS" / "Velmira", "#!/bin/sh\n");
  writeFile(bundle / "Contents" / "marker", version);
  for (int i = 0; i < extraFiles; ++i) {
    writeFile(bundle / "Contents" / ("part-" + std::to_string(i)), version);
  }
}

}  // namespace velmira::testing
