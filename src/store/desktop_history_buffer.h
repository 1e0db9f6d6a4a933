// A byte buffer of fixed capacity for manifests and payloads of hundreds of MiB. Its memory is
// committed only as it is written and, where the kernel offers it, backed by huge pages, so that
// filling it costs few page faults. It never grows: callers size it for the worst case.
#pragma once

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

namespace velmira {

class HistoryBuffer {
 public:
  HistoryBuffer() = default;
  explicit HistoryBuffer(std::size_t capacity);
  ~HistoryBuffer();
  HistoryBuffer(HistoryBuffer&& other) noexcept;
  HistoryBuffer& operator=(HistoryBuffer&& other) noexcept;
  HistoryBuffer(const HistoryBuffer&) = delete;
  HistoryBuffer& operator=(const HistoryBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

  // Appends n bytes; throws std::length_error beyond the capacity.
  void append(const char* bytes, std::size_t n);
  // Sets the size after bytes were written through data(); n must not exceed the capacity.
  void setSize(std::size_t n);

 private:
  void release() noexcept;
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  void* mapping_ = nullptr;  // the whole mapping, when the memory came from mmap
  std::size_t mappingLength_ = 0;
};

// The payload of a full index: the moved strings back to back. Until the bytes are wanted in
// one piece they stay where they are in the manifest's buffer, as a list of pieces, so indexing
// copies nothing but the text and the payload file is written straight from the manifest.
class HistoryPayload {
 public:
  HistoryPayload() = default;
  // Takes the buffer the pieces lie in.
  explicit HistoryPayload(HistoryBuffer buffer) : buffer_(std::move(buffer)) {}

  // Adds the `n` bytes at `offset` of the buffer to the end of the payload.
  void add(std::size_t offset, std::size_t n);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // The bytes in one piece. The first call gathers the pieces to the front of the buffer
  // (which overwrites the manifest there); not for concurrent use.
  std::string_view view() const;
  // Writes the payload to `fd` as it stands, without gathering it; throws std::system_error.
  void writeTo(int fd) const;

 private:
  mutable HistoryBuffer buffer_;
  mutable std::vector<std::pair<std::size_t, std::size_t>> pieces_;  // (offset, length)
  mutable bool gathered_ = false;
  std::size_t size_ = 0;
};

}  // namespace velmira
