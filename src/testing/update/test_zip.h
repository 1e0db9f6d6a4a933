// ZIP archives made in memory with libarchive, for the update tests and the archive fuzz target.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <optional>
#include <string>
#include <vector>

namespace velmira::testing {

struct ZipEntry {
  enum Kind { file, folder, link } kind = file;
  std::string name;
  std::string content;  // a file's bytes, a link's target
  int mode = 0644;
};

// The archive of `entries`; entries the writer refuses are left out and counted in `refused`.
inline std::string buildZip(const std::vector<ZipEntry>& entries, int* refused = nullptr) {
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
  if (refused) *refused = 0;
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
      archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    if (archive_write_header(writer, entry) != ARCHIVE_OK) {
      if (refused) ++*refused;
    } else if (e.kind == ZipEntry::file && !e.content.empty()) {
      archive_write_data(writer, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(writer);
  archive_write_free(writer);
  return out;
}

// `zip` with the Unix mode of the entry `name` (file type and permissions) set to `mode` in the
// central directory, which is where readers take it from; for types a ZIP writer refuses. None
// when the archive has no such entry.
inline std::optional<std::string> setUnixMode(std::string zip, const std::string& name,
                                              unsigned mode) {
  const auto u16 = [&zip](size_t at) {
    return static_cast<size_t>(static_cast<unsigned char>(zip[at])) |
           static_cast<size_t>(static_cast<unsigned char>(zip[at + 1])) << 8;
  };
  for (size_t at = zip.find("PK\1\2"); at != std::string::npos && at + 46 <= zip.size();
       at = zip.find("PK\1\2", at + 4)) {
    if (zip.compare(at + 46, u16(at + 28), name) != 0) continue;
    zip[at + 5] = 3;  // made on Unix: the upper half of the external attributes is the mode
    for (int i = 0; i < 4; ++i) {
      zip[at + 38 + i] = static_cast<char>((i < 2 ? 0 : mode >> (8 * (i - 2))) & 0xff);
    }
    return zip;
  }
  return std::nullopt;
}

}  // namespace velmira::testing
