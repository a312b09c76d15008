// kernel-build-id, kernel-compile, object-inspect, object-link.
#include <fmt/format.h>

#include <mox_base/error.hpp>
#include <mox_base/file.hpp>
#include <mox_elf/build_id.hpp>
#include <mox_elf/linker.hpp>
#include <mox_elf/object_summary.hpp>
#include <mox_elf/sha256.hpp>
#include <mox_elf/toolchain.hpp>

#include "handlers.hpp"
#include "report.hpp"

namespace mox_stack {
namespace {

// The whole file, or the error with the context "read {path}" and its cause.
mox_base::SharedBytes read_object(const Path& path) {
  try {
    return mox_base::read_file(path);
  } catch (...) {
    std::throw_with_nested(std::runtime_error("read " + display_path(path)));
  }
}

// The name a kernel is compiled under when none is given: the source's file stem.
// Trailing separators and "." components do not end a path's file name ("dir/" names
// dir); a path ending in ".." or the root has none.
std::string kernel_name(const KernelCompile& command) {
  if (command.name) return *command.name;
  std::string text = command.source.native();
  for (;;) {
    if (text.size() > 1 && text.ends_with('/')) {
      text.pop_back();
    } else if (text.size() > 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
    } else {
      break;
    }
  }
  const Path file_name = Path(text).filename();
  if (file_name.empty() || file_name == "." || file_name == ".." || file_name == "/") return "";
  return display_path(file_name.stem());
}

}  // namespace

void kernel_build_id(const KernelBuildId& command) {
  print_line(mox_elf::source_tree_digest(command.source_directory));
}

void kernel_compile(const KernelCompile& command) {
  const std::string name = kernel_name(command);
  const auto toolchain = mox_elf::Toolchain::from_sdk(command.sdk);
  // The object is read once: the summary and digest come from the read that checked it.
  const auto [artifact, summary, digest] =
      toolchain.compile_inspected(command.source, name, command.flags);
  print_line("object=" + display_path(artifact.object));
  print_line("metadata=" + display_path(artifact.metadata));
  print_line("sha256=" + mox_elf::to_hex(digest));
  print_line(fmt::format("defined={}", fmt::join(summary.defined_symbols, ",")));
  print_line("relocations=" + list_form(summary.relocation_types));
}

void object_inspect(const ObjectInspect& command) {
  const mox_base::SharedBytes bytes = read_object(command.object);
  print_line(mox_elf::summary_json(mox_elf::inspect_object(bytes.span())));
}

void object_link(const ObjectLink& command) {
  std::vector<mox_base::SharedBytes> files;
  files.reserve(command.objects.size());
  for (const Path& path : command.objects) files.push_back(read_object(path));
  std::vector<std::span<const std::uint8_t>> objects;
  objects.reserve(files.size());
  for (const auto& file : files) objects.push_back(file.span());

  mox_elf::LinkOptions options;
  options.image_base = 0x4c000;  // fixed: --base moves the region, not the relocation base
  options.regions = {{command.base, 0x80000}};
  options.entry_symbol = command.entry;
  for (const auto& [name, address] : command.symbol)
    options.externals.insert_or_assign(name, address);

  const mox_elf::LinkedImage image = mox_elf::link(objects, options);
  mox_base::write_file_atomic(command.output, image.bytes);
  print_line(fmt::format("base={} entry={} bytes={} symbols={}", hex(image.base), hex(image.entry),
                         image.bytes.size(), image.symbols.size()));
}

}  // namespace mox_stack
