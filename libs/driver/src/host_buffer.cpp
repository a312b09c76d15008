#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_buffer.hpp>
#include <utility>

namespace mox_driver {

// A fresh anonymous private mapping reads as zeros: the kernel hands out only cleared
// pages, so the buffer is zero-filled without the host writing a byte. Its pages are
// populated before it is returned (the device may read any of them once attached),
// on huge pages where the kernel has them: populating a 40 MiB transport page by
// 4 KiB page costs more than everything a load writes into it.
HostBuffer HostBuffer::create(std::uint64_t size) {
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (data == MAP_FAILED) throw_io_error("allocate pinned host buffer");
  auto* bytes = static_cast<std::uint8_t*>(data);
  (void)madvise(data, size, MADV_HUGEPAGE);  // a hint; without it the pages are small
  if (madvise(data, size, MADV_POPULATE_WRITE) != 0) {
    if (errno != EINVAL) {  // EINVAL: a kernel without it; anything else is a failure
      const int code = errno;
      munmap(data, size);
      errno = code;
      throw_io_error("allocate pinned host buffer");
    }
    // Writing a zero into each page populates it, and leaves it as it was.
    const auto page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    for (std::uint64_t at = 0; at < size; at += page) {
      *static_cast<volatile std::uint8_t*>(bytes + at) = 0;
    }
  }
  return HostBuffer(bytes, size);
}

HostBuffer::HostBuffer(HostBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

HostBuffer& HostBuffer::operator=(HostBuffer&& other) noexcept {
  if (this != &other) {
    if (data_ != nullptr) munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

HostBuffer::~HostBuffer() {
  if (data_ != nullptr) munmap(data_, size_);
}

}  // namespace mox_driver
