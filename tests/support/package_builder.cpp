/*
 * Turns an in-memory application model into a Cap'n Proto message and its file bytes. Small
 * factory functions make segments, tiles and bindings; the PackageMessage constructor then copies
 * the model field by field into the one message the object owns. Edits through root() change that
 * same message, so they must come before bytes() or write(), which serialise it as it stands. The
 * model is not validated here, so a package that a reader should refuse is encoded like a good
 * one.
 */
#include "package_builder.hpp"

#include <capnp/serialize.h>

#include <mox_package/step_writer.hpp>

#include "run_cli.hpp"

namespace mox_test {
namespace {

namespace schema = mox_schema::application;

// The list must already have values.size() elements, because a Cap'n Proto list has a fixed length
// and set() can't extend it. Callers meet this by passing the result of an init call sized from
// the same vector.
void set_u32_list(capnp::List<std::uint32_t>::Builder list,
                  const std::vector<std::uint32_t>& values) {
  for (unsigned i = 0; i < values.size(); ++i) list.set(i, values[i]);
}

// Serves inputs, outputs and weights, which share one schema type. `list` must have been sized to
// bindings.size() beforehand.
void set_bindings(capnp::List<schema::Binding>::Builder list,
                  const std::vector<mox_package::Binding>& bindings) {
  for (unsigned i = 0; i < bindings.size(); ++i) {
    const auto& model = bindings[i];
    auto b = list[i];
    b.setName(mox_package::capnp_text(model.name));
    b.setDtype(mox_package::capnp_text(model.dtype));
    // The init call allocates the nested list inside the message and returns the builder that gets
    // filled. A second init on the same field would replace the list with a fresh zeroed one.
    set_u32_list(b.initShape(static_cast<unsigned>(model.shape.size())), model.shape);
    auto slices = b.initSlices(static_cast<unsigned>(model.slices.size()));
    for (unsigned j = 0; j < model.slices.size(); ++j) {
      slices[j].setTile(model.slices[j].tile);
      slices[j].setTileAddress(model.slices[j].tile_address);
      slices[j].setFileOffset(model.slices[j].file_offset);
      slices[j].setSize(model.slices[j].size);
    }
  }
}

void set_host_slices(capnp::List<schema::HostSlice>::Builder list,
                     const std::vector<mox_package::HostSlice>& slices) {
  for (unsigned i = 0; i < slices.size(); ++i) {
    list[i].setPage(slices[i].page);
    list[i].setPageOffset(slices[i].page_offset);
    list[i].setFileOffset(slices[i].file_offset);
    list[i].setSize(slices[i].size);
  }
}

}  // namespace

// The schema version, target and tile memory range come from `header`, the compiler version from
// `app`. They are not compared with each other, so a segment outside the header's memory range
// still encodes.
PackageMessage::PackageMessage(const mox_package::Application& app, const PackageHeader& header,
                               unsigned first_segment_words)
    : message_(first_segment_words) {
  // initRoot starts the root struct afresh, so it belongs here alone; later access goes through
  // getRoot, which keeps the content.
  auto root = message_.initRoot<schema::Application>();
  root.setSchemaVersion(header.schema_version);
  root.setCompilerVersion(mox_package::capnp_text(app.compiler_version));
  root.setTarget(mox_package::capnp_text(header.target));
  root.setTileMemoryBase(header.tile_memory_base);
  root.setTileMemorySize(header.tile_memory_size);

  auto tiles = root.initTiles(static_cast<unsigned>(app.tiles.size()));
  for (unsigned i = 0; i < app.tiles.size(); ++i) {
    const auto& model = app.tiles[i];
    auto t = tiles[i];
    t.setPhysicalTile(model.physical_tile);
    t.setEntryPoint(model.entry_point);
    t.setCommandAddress(model.command_address);
    t.setDiagnosticAddress(model.diagnostic_address);
    auto segments = t.initSegments(static_cast<unsigned>(model.segments.size()));
    for (unsigned j = 0; j < model.segments.size(); ++j) {
      const auto& s = model.segments[j];
      segments[j].setAddress(s.address);
      segments[j].setMemorySize(s.memory_size);
      // Skipping setData for empty data leaves the pointer null, which a reader sees as the
      // field's default. The memory size is written either way, so a segment can state 16 bytes of
      // memory and carry no data.
      if (!s.data.empty()) segments[j].setData(kj::arrayPtr(s.data.data(), s.data.size()));
      segments[j].setFlags(s.flags);
    }
  }
  set_bindings(root.initInputs(static_cast<unsigned>(app.inputs.size())), app.inputs);
  set_bindings(root.initOutputs(static_cast<unsigned>(app.outputs.size())), app.outputs);
  set_bindings(root.initWeights(static_cast<unsigned>(app.weights.size())), app.weights);

  const auto& exchange = app.host_exchange;
  auto h = root.initHostExchange();
  h.setStartupMark(exchange.startup_mark);
  h.setCommandPage(exchange.command_page);
  h.setCommandOffset(exchange.command_offset);
  auto pages = h.initPages(static_cast<unsigned>(exchange.pages.size()));
  for (unsigned i = 0; i < exchange.pages.size(); ++i) {
    pages[i].setIndex(exchange.pages[i].index);
    pages[i].setSize(exchange.pages[i].size);
  }
  set_u32_list(h.initAttachOrder(static_cast<unsigned>(exchange.attach_order.size())),
               exchange.attach_order);
  auto calls = h.initCalls(static_cast<unsigned>(exchange.calls.size()));
  for (unsigned i = 0; i < exchange.calls.size(); ++i) {
    const auto& model = exchange.calls[i];
    auto c = calls[i];
    c.setName(mox_package::capnp_text(model.name));
    c.setCommand(model.command);
    c.setPhases(model.phases);
    set_host_slices(c.initInputs(static_cast<unsigned>(model.inputs.size())), model.inputs);
    set_host_slices(c.initOutputs(static_cast<unsigned>(model.outputs.size())), model.outputs);
    c.setInvocations(model.invocations);
    set_u32_list(c.initInputBatchEnds(static_cast<unsigned>(model.input_batch_ends.size())),
                 model.input_batch_ends);
    set_u32_list(c.initOutputBatchEnds(static_cast<unsigned>(model.output_batch_ends.size())),
                 model.output_batch_ends);
  }

  auto entries = root.initEntryPoints(static_cast<unsigned>(app.entry_points.size()));
  for (unsigned i = 0; i < app.entry_points.size(); ++i) {
    entries[i].setName(mox_package::capnp_text(app.entry_points[i].name));
    entries[i].setCommand(app.entry_points[i].command);
    entries[i].setExternalSyncs(app.entry_points[i].external_syncs);
  }
  auto writes = root.initDeviceConfigWrites(static_cast<unsigned>(app.device_config_writes.size()));
  for (unsigned i = 0; i < app.device_config_writes.size(); ++i) {
    writes[i].setOffset(app.device_config_writes[i].offset);
    writes[i].setValue(app.device_config_writes[i].value);
  }
  auto plans = root.initProfileTiles(static_cast<unsigned>(app.profile_tiles.size()));
  for (unsigned i = 0; i < app.profile_tiles.size(); ++i) {
    const auto& plan = app.profile_tiles[i];
    plans[i].setPhysicalTile(plan.physical_tile);
    auto steps = plans[i].initSteps(static_cast<unsigned>(plan.steps.size()));
    for (unsigned j = 0; j < plan.steps.size(); ++j) {
      // The model's step is converted with to_step() first, since write_step takes that form;
      // ProfileMessage encodes its steps through the same helper.
      mox_package::write_step(steps[j], plan.steps[j].to_step());
    }
  }
  auto symbols = root.initDebugSymbols(static_cast<unsigned>(app.debug_symbols.size()));
  for (unsigned i = 0; i < app.debug_symbols.size(); ++i) {
    symbols[i].setName(mox_package::capnp_text(app.debug_symbols[i].name));
    symbols[i].setAddress(app.debug_symbols[i].address);
  }
  auto regions = root.initDebugRegions(static_cast<unsigned>(app.debug_regions.size()));
  for (unsigned i = 0; i < app.debug_regions.size(); ++i) {
    const auto& r = app.debug_regions[i];
    regions[i].setPhysicalTile(r.physical_tile);
    regions[i].setAddress(r.address);
    regions[i].setSize(r.size);
    regions[i].setName(mox_package::capnp_text(r.name));
  }
}

// The builder points into message_, so it must not outlive this object. Changes made through it
// show up in the next call of bytes().
mox_schema::application::Application::Builder PackageMessage::root() {
  return message_.getRoot<schema::Application>();
}

std::string PackageMessage::bytes() {
  // The flat array holds the segment table followed by the segments. For one segment of 10 words
  // the table takes one word, so the result is 11 words or 88 bytes.
  const auto words = capnp::messageToFlatArray(message_);
  const auto chars = words.asChars();
  // The length is passed explicitly because the encoding contains zero bytes, and the copy is
  // needed because `words` is freed on return.
  return std::string(chars.begin(), chars.size());
}

void PackageMessage::write(const std::filesystem::path& path) { write_file(path, bytes()); }

// The temporary message lives until the end of this expression, and bytes() returns a string of
// its own, so the result doesn't refer to it.
std::string encode_package(const mox_package::Application& app, const PackageHeader& header) {
  return PackageMessage(app, header).bytes();
}

// The memory size is independent of the data length: segment(0x4c000, 16) gives 16 bytes of memory
// without data. The text is taken as raw bytes, including zeros.
mox_package::Segment segment(std::uint32_t address, std::uint32_t memory_size,
                             const std::string& data, std::uint32_t flags) {
  return mox_package::Segment{address, memory_size,
                              mox_base::SharedBytes::copy_of(std::span(
                                  reinterpret_cast<const std::uint8_t*>(data.data()), data.size())),
                              flags};
}

// The entry point and the command and diagnostic addresses keep the values TileImage starts with;
// a test that needs others sets them on the result.
mox_package::TileImage tile(std::uint32_t physical_tile,
                            std::vector<mox_package::Segment> segments) {
  mox_package::TileImage image;
  image.physical_tile = physical_tile;
  image.segments = std::move(segments);
  return image;
}

// The parameters come in a different order from the members: slices are second here but last in
// Binding. The initialiser is positional, so it must follow any reordering of the struct.
mox_package::Binding binding(std::string name, std::vector<mox_package::RegionSlice> slices,
                             std::string dtype, std::vector<std::uint32_t> shape) {
  return mox_package::Binding{std::move(name), std::move(dtype), std::move(shape),
                              std::move(slices)};
}

mox_package::Application minimal_application() {
  mox_package::Application app;
  app.compiler_version = "test-compiler 1.0";
  // 0x4c000 equals the default tile_memory_base in PackageHeader, so the two must change together.
  // The 16 data bytes fill the stated memory size exactly, and the lists for bindings, calls and
  // entry points stay as a new Application has them.
  app.tiles.push_back(tile(0, {segment(0x4c000, 16, std::string(16, '\x5a'))}));
  return app;
}

}  // namespace mox_test
