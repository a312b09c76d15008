#include <sys/mman.h>

#include <cstring>
#include <mox_driver/driver_error.hpp>
#include <mox_driver/host_buffer.hpp>
#include <utility>

namespace mox_driver {

HostBuffer HostBuffer::create(std::uint64_t size) {
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (data == MAP_FAILED) throw_io_error("allocate pinned host buffer");
  // Anonymous pages start zeroed; the fill makes that a guarantee of this type, not
  // of the mapping flags.
  std::memset(data, 0, size);
  return HostBuffer(static_cast<std::uint8_t*>(data), size);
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
