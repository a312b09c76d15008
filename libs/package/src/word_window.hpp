// A window of a message's words read from its file into a small buffer of its own,
// for checks that read a large part of a mapped message once and nothing else reads
// again soon (a package's profiling plans). Where paging is shadowed by a hypervisor,
// the first touch of each mapped page costs more than copying the page with `pread`,
// and a small buffer stays in cache while it is checked.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "step_layout.hpp"

namespace mox_package::detail {

class WordWindow {
 public:
  // A window of `capacity_words` over the message mapped at `base`, which holds the
  // bytes of the file `fd` from its start. Without a file (`fd` < 0) the window is
  // the words where they lie.
  WordWindow(int fd, const std::uint8_t* base, std::size_t capacity_words) : fd_(fd), base_(base) {
    if (fd_ >= 0) buffer_.resize(capacity_words);
  }

  // Whether words are read from the file, not where they lie.
  bool reads_file() const { return fd_ >= 0; }

  // Takes words from the segment [begin, end) from now on.
  void over(const std::uint64_t* begin, const std::uint64_t* end) {
    if (begin == begin_ && end == end_) return;
    begin_ = begin;
    end_ = end;
    first_ = last_ = words_ = fd_ < 0 ? begin : nullptr;
    if (fd_ < 0) last_ = end;
  }

  // Where the word mapped at `at` lies in the window, with `count` words from it;
  // the window moves to begin at `at` when they are not all in it. Null when the
  // words do not all lie in the segment.
  const std::uint64_t* load(const std::uint64_t* at, std::size_t count) {
    if (at >= first_ && at <= last_ && static_cast<std::size_t>(last_ - at) >= count) {
      return words_ + (at - first_);
    }
    if (fd_ < 0 || !move_to(at) || static_cast<std::size_t>(last_ - at) < count) return nullptr;
    return words_;
  }

  // Moves the window to begin at the word mapped at `at`, unless it begins there or
  // holds every word from it to the segment's end already: whether it moved.
  bool restart(const std::uint64_t* at) {
    if (fd_ < 0 || at == first_ || (at >= first_ && last_ == end_)) return false;
    return move_to(at);
  }

  // The word mapped at address `at`, when it lies in the segment; null otherwise.
  const std::uint64_t* mapped(std::uintptr_t at) const {
    const auto begin = reinterpret_cast<std::uintptr_t>(begin_);
    const auto end = reinterpret_cast<std::uintptr_t>(end_);
    return at >= begin && at < end ? reinterpret_cast<const std::uint64_t*>(at) : nullptr;
  }

  // The window's words, as bounds for find_step_words.
  WordBounds bounds() const {
    return WordBounds{reinterpret_cast<std::uintptr_t>(words_),
                      reinterpret_cast<std::uintptr_t>(words_ + (last_ - first_))};
  }

  // The address the word mapped at `at` would have in the window's buffer: for
  // offsets measured from a word lying elsewhere. Never read.
  std::uintptr_t address_of(const std::uint64_t* at) const {
    return reinterpret_cast<std::uintptr_t>(words_) +
           static_cast<std::uintptr_t>((at - first_) * std::ptrdiff_t{sizeof(std::uint64_t)});
  }

 private:
  // Reads as many words from `at` as fit, up to the segment's end.
  bool move_to(const std::uint64_t* at) {
    if (at < begin_ || at >= end_) return false;
    const std::size_t count = std::min<std::size_t>(buffer_.size(), end_ - at);
    auto* out = reinterpret_cast<std::uint8_t*>(buffer_.data());
    const std::size_t bytes = count * sizeof(std::uint64_t);
    const auto offset = reinterpret_cast<const std::uint8_t*>(at) - base_;
    std::size_t done = 0;
    while (done < bytes) {
      const ssize_t n = ::pread(fd_, out + done, bytes - done, offset + done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // A file cut short under the mapping: what it lacks is read where it is mapped, as
    // any other reader would.
    if (done < bytes)
      std::memcpy(out + done, reinterpret_cast<const std::uint8_t*>(at) + done, bytes - done);
    first_ = at;
    last_ = at + count;
    words_ = buffer_.data();
    return true;
  }

  int fd_;
  const std::uint8_t* base_;
  const std::uint64_t* begin_ = nullptr;  // the segment
  const std::uint64_t* end_ = nullptr;
  std::vector<std::uint64_t> buffer_;
  const std::uint64_t* first_ = nullptr;  // the mapped words the window holds
  const std::uint64_t* last_ = nullptr;
  const std::uint64_t* words_ = nullptr;  // where they lie in the window
};

}  // namespace mox_package::detail
