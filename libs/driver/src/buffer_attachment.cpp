/*
 * Ties a buffer's attachment to a scope; if attaching throws, the destructor never runs, so
 * nothing is detached.
 */
#include <mox_driver/buffer_attachment.hpp>

namespace mox_driver {

BufferAttachment::BufferAttachment(Device& device, std::uint32_t index, const void* address,
                                   std::uint64_t size)
    : device_(device), index_(index) {
  device_.attach_buffer(index, address, size);
}

BufferAttachment::~BufferAttachment() { device_.detach_buffer(index_); }

}  // namespace mox_driver
