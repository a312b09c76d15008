#include "capnp_convert.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mox_base/error.hpp>
#include <mox_base/file.hpp>
#include <mox_base/little_endian.hpp>
#include <mox_base/utf8.hpp>
#include <vector>

#include "step_check.hpp"

namespace mox_package::detail {

std::string text(capnp::Text::Reader reader) {
  check_text(reader);
  return std::string(reader.begin(), reader.size());
}

std::vector<std::uint32_t> u32_list(capnp::List<std::uint32_t>::Reader reader) {
  std::vector<std::uint32_t> values;
  values.reserve(reader.size());
  for (auto value : reader) values.push_back(value);
  return values;
}

ProfileStepKind step_kind(std::uint16_t wire) {
  if (wire > 3) PackageError::throw_schema_enum(wire);
  return static_cast<ProfileStepKind>(wire);
}

ProfileExchangeActivityKind activity_kind(std::uint16_t wire) {
  if (wire > 1) PackageError::throw_schema_enum(wire);
  return static_cast<ProfileExchangeActivityKind>(wire);
}

namespace {

// Cap'n Proto's own limit for messages read from a stream: a segment table of 512 or
// more segments (as random bytes declare) is refused before its table is read, which
// could otherwise run to gigabytes.
bool too_many_segments(std::uint64_t first_word) {
  const std::uint64_t count =
      mox_base::load_le32(reinterpret_cast<const std::uint8_t*>(&first_word)) + std::uint64_t{1};
  return count >= 512;
}

// One message from a stream (a pipe, a device): the segment table, then exactly the
// words it declares, so memory is bounded by the message and later bytes stay unread.
// Storage grows as bytes arrive, never ahead of them. At the end of the stream the
// bytes so far are returned, for the message reader to judge as it would a file.
mox_base::SharedBytes read_framed(const mox_base::File& input) {
  constexpr std::size_t kWord = sizeof(capnp::word);
  auto storage = std::make_shared<std::vector<std::uint64_t>>();  // one element per word
  std::size_t size = 0;                                           // bytes read
  std::size_t expected = 1;  // words the message has, as far as known
  for (;;) {
    if (size == expected * kWord) {
      if (size == kWord && too_many_segments(storage->front())) {
        throw mox_base::Message("Message has too many segments.");
      }
      const kj::ArrayPtr<const capnp::word> prefix(
          reinterpret_cast<const capnp::word*>(storage->data()), expected);
      const std::size_t total = capnp::expectedSizeInWordsFromPrefix(prefix);
      if (total <= expected) break;
      expected = total;
    }
    if (size == storage->size() * kWord) {
      const std::size_t grown = std::max<std::size_t>(2 * storage->size(), 4096);
      storage->resize(std::min(grown, expected));
    }
    auto* at = reinterpret_cast<std::uint8_t*>(storage->data()) + size;
    const std::size_t want = std::min(storage->size(), expected) * kWord - size;
    const ssize_t n = ::read(input.fd(), at, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw mox_base::OsError(errno);
    }
    if (n == 0) break;
    size += static_cast<std::size_t>(n);
  }
  const auto* data = reinterpret_cast<const std::uint8_t*>(storage->data());
  return mox_base::SharedBytes(std::move(storage), data, size);
}

}  // namespace

mox_base::SharedBytes read_message_file(const mox_base::File& input, MessageSource* source) {
  try {
    if (auto mapped = mox_base::map_all(input)) {
      if (source != nullptr) *source = MessageSource{input.fd(), mapped->data()};
      return std::move(*mapped);
    }
    if (mox_base::mappable(input)) return mox_base::read_all(input);
    return read_framed(input);
  } catch (const std::exception& error) {
    PackageError::throw_capnp(error.what());
  }
}

Segments segments_of(kj::ArrayPtr<const capnp::word> words, std::uint64_t* total_words) {
  capnp::FlatArrayMessageReader message(words, capnp_reader_options(words.size()));
  // The reader has checked the segment table; it answers null past the last segment.
  Segments segments{message.getSegment(0)};
  for (unsigned i = 1; message.getSegment(i) != nullptr; ++i) {
    segments.push_back(message.getSegment(i));
  }
  *total_words = 0;
  for (const auto& segment : segments) *total_words += segment.size();
  return segments;
}

mox_base::SharedBytes aligned(const mox_base::SharedBytes& bytes) {
  if (reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(capnp::word) == 0) return bytes;
  return mox_base::SharedBytes::copy_of(bytes.span());
}

void throw_capnp(const kj::Exception& exception) {
  PackageError::throw_capnp(exception.getDescription().cStr());
}

}  // namespace mox_package::detail

namespace mox_package {

capnp::ReaderOptions capnp_reader_options(std::size_t message_words) {
  capnp::ReaderOptions options;
  // Every object of an honest message is visited once; four times the message plus
  // a margin for tiny messages leaves room while bounding aliasing amplification.
  options.traversalLimitInWords = 4 * static_cast<std::uint64_t>(message_words) + 1024;
  options.nestingLimit = 64;
  return options;
}

}  // namespace mox_package
