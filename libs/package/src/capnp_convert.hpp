// Conversions from Cap'n Proto readers to the model, shared by the package and
// profile readers: checked UTF-8 text, checked enumerants, u32 lists and profile
// steps (the application plan and the profile report lay steps out alike).
#pragma once

#include <capnp/list.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <kj/exception.h>

#include <mox_base/shared_bytes.hpp>
#include <mox_package/application.hpp>
#include <mox_package/package_error.hpp>
#include <mox_package/profile_step.hpp>
#include <string>
#include <vector>

namespace mox_package::detail {

// Text as a string; bytes that are not UTF-8 throw PackageError Utf8.
std::string text(capnp::Text::Reader reader);

std::vector<std::uint32_t> u32_list(capnp::List<std::uint32_t>::Reader reader);

// The model's step kind for a wire enumerant; unknown numbers throw SchemaEnum.
ProfileStepKind step_kind(std::uint16_t wire);
ProfileExchangeActivityKind activity_kind(std::uint16_t wire);

// The file a message was mapped from, for checks that read most of it once with
// `pread` (see WordWindow): `fd` < 0 when there is none. `base` is where the file's
// first byte is mapped.
struct MessageSource {
  int fd = -1;
  const std::uint8_t* base = nullptr;
};

// The whole content of an open message file; read failures reach the caller as
// PackageError Capnp, as the message reader's would. `source`, when given, is set to
// the file while it stays open, when the content is its mapping.
mox_base::SharedBytes read_message_file(const mox_base::File& input,
                                        MessageSource* source = nullptr);

using Segments = std::vector<kj::ArrayPtr<const capnp::word>>;

// The segments of a message in stream framing (8-byte aligned words) and their
// total size in words; framing errors throw kj::Exception.
Segments segments_of(kj::ArrayPtr<const capnp::word> words, std::uint64_t* total_words);

// `bytes` as 8-byte-aligned storage: the same view when aligned, else a copy.
mox_base::SharedBytes aligned(const mox_base::SharedBytes& bytes);

[[noreturn]] void throw_capnp(const kj::Exception& exception);

// Runs `body` on the message framed in `bytes` (8-byte aligned), read with
// capnp_reader_options; Cap'n Proto failures (framing, bounds, traversal limit)
// become PackageError Capnp. PackageErrors thrown by `body` pass unchanged.
template <typename Body>
auto with_message(const mox_base::SharedBytes& bytes, Body&& body) {
  try {
    const kj::ArrayPtr<const capnp::word> words(reinterpret_cast<const capnp::word*>(bytes.data()),
                                                bytes.size() / sizeof(capnp::word));
    capnp::FlatArrayMessageReader message(words, capnp_reader_options(words.size()));
    return body(message);
  } catch (const kj::Exception& exception) {
    throw_capnp(exception);
  }
}

}  // namespace mox_package::detail
