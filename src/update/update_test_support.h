// Test archives and keys for the update framework: ZIP files made with libarchive, Ed25519 keys
// made fresh for each run.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/base64.h"
#include "testing/temp_dir.h"

namespace velmira::testing {

struct ZipEntry {
  enum Kind { file, folder, link } kind = file;
  std::string name;
  std::string content;  // a file's bytes, a link's target
  int mode = 0644;
};

inline std::string makeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_open(
      writer, &out, nullptr,
      [](archive*, void* data, const void* buffer, size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.kind == ZipEntry::folder) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.kind == ZipEntry::link) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.content.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    EXPECT_EQ(archive_write_header(writer, entry), ARCHIVE_OK) << archive_error_string(writer);
    if (e.kind == ZipEntry::file && !e.content.empty()) {
      archive_write_data(writer, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// `zip` with the Unix mode of the entry `name` (file type and permissions) set to `mode` in the
// central directory, which is where readers take it from; for types a ZIP writer refuses.
inline std::string withUnixMode(std::string zip, const std::string& name, unsigned mode) {
  const auto u16 = [&zip](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  for (size_t at = zip.find("PK\1\2"); at != std::string::npos; at = zip.find("PK\1\2", at + 4)) {
    if (zip.compare(at + 46, u16(at + 28), name) != 0) continue;
    zip[at + 5] = 3;  // made on Unix: the upper half of the external attributes is the mode
    for (int i = 0; i < 4; ++i) {
      zip[at + 38 + i] = static_cast<char>((i < 2 ? 0 : mode >> (8 * (i - 2))) & 0xff);
    }
    return zip;
  }
  ADD_FAILURE() << "no entry " << name;
  return zip;
}

// A bundle folder's archive: Info.json with `version`, an executable and a marker file.
inline std::vector<ZipEntry> bundleEntries(const std::string& version,
                                           const std::string& bundle = "Velmira.app") {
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
  TestSigningKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~TestSigningKey() { EVP_PKEY_free(key_); }
  TestSigningKey(const TestSigningKey&) = delete;
  TestSigningKey& operator=(const TestSigningKey&) = delete;

  std::string publicKey() const {
    unsigned char raw[32];
    size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &length);
    return base64Encode(std::string(reinterpret_cast<char*>(raw), length));
  }
  std::string sign(const std::string& bytes) const {
    unsigned char signature[64];
    size_t length = sizeof signature;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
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
