// Application packages for tests, stated as the in-memory model and encoded with
// Cap'n Proto's MessageBuilder. root() gives the raw message for wire-level cases
// (bad UTF-8, unknown enumerants, null pointers) after encoding.
#pragma once

#include <capnp/message.h>
#include <mox_package/application.capnp.h>

#include <filesystem>
#include <mox_package/application.hpp>
#include <string>

namespace mox_test {

struct PackageHeader {
  std::uint32_t schema_version = 4;
  std::string target = "mox21";
  std::uint32_t tile_memory_base = 0x4c000;
  std::uint32_t tile_memory_size = 0x9c000;
};

class PackageMessage {
 public:
  // `first_segment_words` large enough keeps the whole message in one segment, for
  // tests that patch raw pointers.
  explicit PackageMessage(const mox_package::Application& app, const PackageHeader& header = {},
                          unsigned first_segment_words = capnp::SUGGESTED_FIRST_SEGMENT_WORDS);

  mox_schema::application::Application::Builder root();
  capnp::MallocMessageBuilder& message() { return message_; }

  // The message in unpacked stream framing, as a package file holds it.
  std::string bytes();
  void write(const std::filesystem::path& path);

 private:
  capnp::MallocMessageBuilder message_;
};

// Encodes `app` as package file bytes.
std::string encode_package(const mox_package::Application& app, const PackageHeader& header = {});

mox_package::Segment segment(std::uint32_t address, std::uint32_t memory_size,
                             const std::string& data = {}, std::uint32_t flags = 0);
mox_package::TileImage tile(std::uint32_t physical_tile,
                            std::vector<mox_package::Segment> segments);
mox_package::Binding binding(std::string name, std::vector<mox_package::RegionSlice> slices = {},
                             std::string dtype = "f32", std::vector<std::uint32_t> shape = {});

// One tile (physical tile 0) with one 16-byte segment at the tile memory base.
mox_package::Application minimal_application();

}  // namespace mox_test
