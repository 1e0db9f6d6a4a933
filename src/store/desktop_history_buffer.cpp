/*
 * Holds a buffer of fixed capacity: under 2 MiB it comes from malloc, otherwise from an anonymous
 * mapping whose start is rounded up to a huge-page boundary and advised for huge pages. release
 * frees it by whichever route was taken, chosen by whether mapping_ is set. Moves hand over all
 * five fields and leave the source empty.
 */
#include "store/desktop_history_buffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <utility>

namespace velmira {
namespace {
constexpr std::size_t kHugePage = 2u << 20;
}  // namespace

HistoryBuffer::HistoryBuffer(std::size_t capacity) : capacity_(capacity) {
  // Zero capacity leaves data_ null, so view() is empty.
  if (capacity == 0) return;
  if (capacity >= kHugePage) {
    // Map one huge page more than needed so the buffer can start on a huge-page boundary.
    const std::size_t length = (capacity + 2 * kHugePage - 1) / kHugePage * kHugePage;
    // For 3 MiB, length is (7 MiB − 1) / 2 MiB · 2 MiB = 6 MiB; aligning the start skips under 2
    // MiB, so more than 4 MiB remain.
    void* map = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) throw std::bad_alloc();
    mapping_ = map;
    mappingLength_ = length;
    // Clearing the low bits rounds up because kHugePage is a power of two.
    const auto start = (reinterpret_cast<std::uintptr_t>(map) + kHugePage - 1) & ~(kHugePage - 1);
    data_ = reinterpret_cast<char*>(start);
#ifdef MADV_HUGEPAGE
    ::madvise(data_, length - (start - reinterpret_cast<std::uintptr_t>(map)), MADV_HUGEPAGE);
#endif
    return;
  }
  data_ = static_cast<char*>(std::malloc(capacity));
  if (data_ == nullptr) throw std::bad_alloc();
}

HistoryBuffer::~HistoryBuffer() { release(); }

HistoryBuffer::HistoryBuffer(HistoryBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mappingLength_(std::exchange(other.mappingLength_, 0)) {}

HistoryBuffer& HistoryBuffer::operator=(HistoryBuffer&& other) noexcept {
  // Without this check, self-move would free the memory and then take back the emptied fields.
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapping_ = std::exchange(other.mapping_, nullptr);
    mappingLength_ = std::exchange(other.mappingLength_, 0);
  }
  return *this;
}

void HistoryBuffer::release() noexcept {
  if (mapping_ != nullptr) {
    ::munmap(mapping_, mappingLength_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  mapping_ = nullptr;
  size_ = capacity_ = mappingLength_ = 0;
}

void HistoryBuffer::setSize(std::size_t n) {
  // Throws with the size unchanged.
  if (n > capacity_) throw std::length_error("HistoryBuffer size beyond capacity");
  size_ = n;
}

}  // namespace velmira
