// Memory for arrays of many MB, in 2 MiB pages where the kernel gives them on
// request: filling such an array then takes one page fault per 2 MiB instead of
// one per 4 KiB, which matters most where faults are dear (virtual machines).
// Smaller arrays come from the ordinary allocator.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

namespace mox_base {

inline constexpr std::size_t kLargePageBytes = std::size_t{2} << 20;

namespace detail {

inline std::size_t round_up_to_large_page(std::size_t bytes) {
  return (bytes + kLargePageBytes - 1) & ~(kLargePageBytes - 1);
}

// Anonymous memory of `bytes` aligned to a large page, which the kernel is asked to
// back with large pages. Throws std::bad_alloc.
inline void* map_large(std::size_t bytes) {
  const std::size_t size = round_up_to_large_page(bytes);
  void* mapped = ::mmap(nullptr, size + kLargePageBytes, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const auto begin = reinterpret_cast<std::uintptr_t>(mapped);
  const std::uintptr_t aligned = round_up_to_large_page(begin);
  if (aligned != begin) ::munmap(mapped, aligned - begin);
  if (const std::uintptr_t tail = begin + kLargePageBytes - aligned; tail != 0) {
    ::munmap(reinterpret_cast<void*>(aligned + size), tail);
  }
  ::madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace detail

// An allocator for std::vector and the like: arrays of a large page and more in
// large pages, smaller ones from std::allocator.
template <typename T>
struct LargePageAllocator {
  using value_type = T;

  LargePageAllocator() = default;
  template <typename U>
  LargePageAllocator(const LargePageAllocator<U>&) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t count) {
    if (count * sizeof(T) < kLargePageBytes) return std::allocator<T>().allocate(count);
    return static_cast<T*>(detail::map_large(count * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t count) noexcept {
    if (count * sizeof(T) < kLargePageBytes) {
      std::allocator<T>().deallocate(pointer, count);
    } else {
      ::munmap(pointer, detail::round_up_to_large_page(count * sizeof(T)));
    }
  }

  friend bool operator==(const LargePageAllocator&, const LargePageAllocator&) { return true; }
};

}  // namespace mox_base
