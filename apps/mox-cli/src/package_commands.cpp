// package-inspect: summary, binding and tile lines of an application package.
#include <fmt/format.h>

#include <algorithm>
#include <mox_base/utf8.hpp>
#include <mox_package/application.hpp>

#include "handlers.hpp"
#include "report.hpp"

namespace mox_stack {
namespace {

// Prints one line for each binding in the order given, so an empty list prints nothing. The caller
// supplies the kind, since the same Binding type serves inputs, outputs and weights.
void print_bindings(std::string_view kind, const std::vector<mox_package::Binding>& bindings) {
  for (const auto& binding : bindings) {
    print_line(fmt::format("binding kind={} name={} dtype={} shape={} slices={}", kind,
                           mox_stack::quoted(binding.name), binding.dtype, list_form(binding.shape),
                           binding.slices.size()));
  }
}

}  // namespace

// Prints the summary line first, then the optional binding lines, then the optional tile lines. A
// tile that does not exist is noticed last, so the earlier lines have already been printed when
// the exception sends main to its failure status.
void package_inspect(const PackageInspect& command) {
  const auto app = mox_package::Application::read(mox_base::File::open_read(command.package));

  // Sums the data bytes held in the segments of all tiles, not their memory sizes; the segment
  // lines below show both figures separately.
  std::uint64_t stored = 0;
  for (const auto& image : app.tiles) {
    for (const auto& segment : image.segments) stored += segment.data.size();
  }
  // The producer stands unquoted; a package cannot put control sequences or a line of
  // its own on the terminal through it.
  print_line(fmt::format(
      "producer={} tiles={} storedBytes={} inputs={} outputs={} weights={} entries={} calls={}",
      mox_base::terminal_text(app.compiler_version), app.tiles.size(), stored, app.inputs.size(),
      app.outputs.size(), app.weights.size(), app.entry_points.size(),
      app.host_exchange.calls.size()));

  if (command.bindings) {
    print_bindings("input", app.inputs);
    print_bindings("output", app.outputs);
    print_bindings("weight", app.weights);
  }

  if (command.tile) {
    // The requested number is matched against physical_tile, not used as an index into app.tiles,
    // so the tiles' order and any gaps in their numbering do not matter.
    const auto image = std::find_if(app.tiles.begin(), app.tiles.end(), [&](const auto& t) {
      return t.physical_tile == *command.tile;
    });
    if (image == app.tiles.end()) {
      throw std::runtime_error(fmt::format("package has no physical tile {}", *command.tile));
    }
    print_line(fmt::format("tile={} entry={} command={} diagnostic={} segments={}",
                           image->physical_tile, hex(image->entry_point),
                           hex(image->command_address), hex(image->diagnostic_address),
                           image->segments.size()));
    for (const auto& segment : image->segments) {
      print_line(fmt::format("segment address={} memorySize={} dataBytes={} flags={}",
                             hex(segment.address), segment.memory_size, segment.data.size(),
                             hex(segment.flags)));
    }
  }
}

}  // namespace mox_stack
