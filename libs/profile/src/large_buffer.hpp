// A fixed-capacity array of trivially copyable values for the analyses' working
// lists of millions of entries. It lives on its own anonymous mapping, advised for
// transparent huge pages: the kernel then zero-fills it in 2 MiB steps instead of
// taking one page fault per 4 KiB, which dominates the cost of fresh memory on
// these machines. Only the pages actually filled are ever touched. A buffer of
// less than 2 MiB lives on the heap instead: it could not hold a huge page, and
// many small buffers must not use up the process's mappings.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace mox_profile::detail {

template <typename T>
class LargeBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  LargeBuffer() = default;
  explicit LargeBuffer(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) return;
    bytes_ = capacity * sizeof(T);
    if (bytes_ < kMappedFrom) {
      heap_ = std::make_unique_for_overwrite<T[]>(capacity);
      data_ = heap_.get();
      return;
    }
    void* address = ::mmap(nullptr, bytes_, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (address == MAP_FAILED) throw std::bad_alloc();
    ::madvise(address, bytes_, MADV_HUGEPAGE);  // advice only; failure changes nothing
    data_ = static_cast<T*>(address);
  }
  LargeBuffer(LargeBuffer&& other) noexcept { swap(other); }
  LargeBuffer& operator=(LargeBuffer&& other) noexcept {
    LargeBuffer(std::move(other)).swap(*this);
    return *this;
  }
  ~LargeBuffer() {
    if (data_ != nullptr && heap_ == nullptr) ::munmap(data_, bytes_);
  }

  void swap(LargeBuffer& other) noexcept {
    std::swap(heap_, other.heap_);
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(bytes_, other.bytes_);
  }

  // The caller keeps size() below the capacity given at construction.
  void push_back(const T& value) { data_[size_++] = value; }

  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }

 private:
  static constexpr std::size_t kMappedFrom = std::size_t{2} << 20;

  std::unique_ptr<T[]> heap_;  // when not mapped
  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace mox_profile::detail
