// A host memory range attached to the device for a scope: detached again when the
// attachment is destroyed, on every path.
#pragma once

#include <cstdint>
#include <mox_driver/device.hpp>

namespace mox_driver {

// A memory range attached to the device under `index` for the attachment's life.
class BufferAttachment {
 public:
  BufferAttachment(Device& device, std::uint32_t index, const void* address, std::uint64_t size);
  BufferAttachment(const BufferAttachment&) = delete;
  BufferAttachment& operator=(const BufferAttachment&) = delete;
  ~BufferAttachment();

 private:
  Device& device_;
  std::uint32_t index_;
};

}  // namespace mox_driver
