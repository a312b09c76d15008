// An immutable view of bytes that shares ownership of their storage (a read-only
// file mapping or one heap buffer). Copying a SharedBytes copies the view, never
// the bytes; the storage lives as long as any view of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace mox_base {

class SharedBytes {
 public:
  SharedBytes() = default;
  SharedBytes(std::shared_ptr<const void> owner, const std::uint8_t* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  // A new 8-byte-aligned buffer holding a copy of `bytes`.
  static SharedBytes copy_of(std::span<const std::uint8_t> bytes);

  const std::uint8_t* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<const std::uint8_t> span() const noexcept { return {data_, size_}; }
  const std::uint8_t* begin() const noexcept { return data_; }
  const std::uint8_t* end() const noexcept { return data_ + size_; }

  // A view of [offset, offset + length) sharing the same storage; the range must lie
  // inside this view.
  SharedBytes subview(std::size_t offset, std::size_t length) const {
    return SharedBytes(owner_, data_ + offset, length);
  }

  friend bool operator==(const SharedBytes& a, const SharedBytes& b) {
    return std::string_view(reinterpret_cast<const char*>(a.data_), a.size_) ==
           std::string_view(reinterpret_cast<const char*>(b.data_), b.size_);
  }

 private:
  std::shared_ptr<const void> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace mox_base
