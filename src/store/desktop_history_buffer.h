// A byte buffer of fixed capacity for manifests of hundreds of MiB that are only read. Its memory
// is committed only as it is written and, where the kernel offers it, backed by huge pages, so
// that filling it costs few page faults. It never grows: callers size it for the worst case.
#pragma once

#include <cstddef>
#include <string_view>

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
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }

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

}  // namespace velmira
