// Pinned host memory that the device reads and writes directly.
#pragma once

#include <cstdint>
#include <span>

namespace mox_driver {

// Pinned host memory: an anonymous private mapping, populated and zero-filled at
// creation, unmapped when destroyed.
class HostBuffer {
 public:
  // Throws Io "allocate pinned host buffer" (also for size 0).
  static HostBuffer create(std::uint64_t size);
  HostBuffer(HostBuffer&& other) noexcept;
  HostBuffer& operator=(HostBuffer&& other) noexcept;
  HostBuffer(const HostBuffer&) = delete;
  HostBuffer& operator=(const HostBuffer&) = delete;
  ~HostBuffer();

  std::uint8_t* data() const noexcept { return data_; }
  std::uint64_t size() const noexcept { return size_; }
  std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
  std::span<std::uint8_t> bytes_mut() noexcept { return {data_, size_}; }

 private:
  HostBuffer(std::uint8_t* data, std::uint64_t size) : data_(data), size_(size) {}
  std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
};

}  // namespace mox_driver
