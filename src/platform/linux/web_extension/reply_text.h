// How a large bridge reply's JSON text crosses from the shell to the web process: in a sealed
// memory file whose descriptor travels beside the reply, so that WebKit does not copy the text
// into its message on the shell's main thread. Shared by both sides (header-only: the
// web-process extension links nothing of the application).
#pragma once

#include <fcntl.h>
#include <glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>

namespace velmira::reply_text {

// The parameters of a reply whose text is in the descriptor: whether it resolves, and the
// text's length in bytes. Replies with the text inline keep "(bs)".
inline constexpr char kParametersType[] = "(bt)";

inline constexpr unsigned kSeals = F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK;

// A memory file holding exactly `text`, sealed so that nobody can change it once it is read;
// -1 when one cannot be made (the caller then sends the text inline).
inline int sealedTextFile(std::string_view text) {
  const int fd = memfd_create("velmira-reply", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  for (std::size_t written = 0; written < text.size();) {
    const ssize_t n = write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      return -1;
    }
    written += static_cast<std::size_t>(n);
  }
  if (fcntl(fd, F_ADD_SEALS, kSeals) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The text of `fd` (borrowed, not closed), mapped read-only: null unless it is a memory file
// sealed against every change, exactly `length` bytes long and valid UTF-8 without NUL bytes.
inline GBytes* readSealedText(int fd, std::uint64_t length) {
  const int seals = fd < 0 ? -1 : fcntl(fd, F_GET_SEALS);
  if (seals < 0 || (static_cast<unsigned>(seals) & kSeals) != kSeals) return nullptr;
  struct stat status {};
  if (fstat(fd, &status) != 0 || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) != length || length > G_MAXSIZE)
    return nullptr;
  if (length == 0) return g_bytes_new_static("", 0);
  const auto size = static_cast<std::size_t>(length);
  void* mapped = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (mapped == MAP_FAILED) return nullptr;
  const auto* text = static_cast<const char*>(mapped);
  if (!g_utf8_validate_len(text, size, nullptr)) {
    munmap(mapped, size);
    return nullptr;
  }
  struct Mapping {
    void* address;
    std::size_t size;
  };
  return g_bytes_new_with_free_func(
      mapped, size,
      [](gpointer p) {
        auto* mapping = static_cast<Mapping*>(p);
        munmap(mapping->address, mapping->size);
        delete mapping;
      },
      new Mapping{mapped, size});
}

}  // namespace velmira::reply_text
